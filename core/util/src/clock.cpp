/*
 * Clamps a negative second count before the unsigned cast could wrap it to a huge number.
 */
#include <chrono>

#include "core/util.h"

namespace core {

std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
  return s < 0 ? 0 : std::uint64_t(s);
}

}  // namespace core
