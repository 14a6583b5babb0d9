#include "sorvaline/entries.h"

namespace sorvaline {

core::Result<std::string> discover_answer(const std::string&, const std::string&) {
  return core::fail("this build of sorvaline has no account discovery");
}

}  // namespace sorvaline
