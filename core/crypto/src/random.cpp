#include "core/crypto/random.h"

#include <algorithm>

#include "core/util.h"

namespace core::crypto {

// One source of random bytes for the whole program (and its test seam).
core::Status random_fill(std::span<std::uint8_t> out) {
  auto r = core::random_bytes(out.size());
  if (!r) return r.take_error();
  std::copy(r->begin(), r->end(), out.begin());
  wipe(*r);
  return core::ok();
}

core::Result<Bytes> random_bytes(std::size_t n) { return core::random_bytes(n); }

}  // namespace core::crypto
