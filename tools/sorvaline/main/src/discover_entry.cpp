/*
 * Answers a discovery request by running the discover library and rendering its result as JSON.
 */
#include "sorvaline/discover/discover.h"
#include "sorvaline/entries.h"

namespace sorvaline {

core::Result<std::string> discover_answer(const std::string& address, const std::string& password) {
  return discover::to_json(discover::discover(address, password));
}

}  // namespace sorvaline
