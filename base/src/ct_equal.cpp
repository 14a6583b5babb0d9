#include "base/ct_equal.h"

namespace base {

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from ending the loop at the first difference.
  volatile std::uint8_t acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) acc = acc | std::uint8_t(a[i] ^ b[i]);
  return acc == 0;
}

}  // namespace base
