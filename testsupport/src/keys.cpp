/*
 * Derives an Ed25519 key from a seed of 32 equal bytes, so equal fills give equal keys.
 */
#include "testsupport/keys.h"

#include <array>
#include <stdexcept>

namespace testsupport {

core::crypto::Ed25519Key identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  auto k = core::crypto::ed25519_from_seed(seed);
  if (!k.ok()) throw std::runtime_error("no test identity: " + k.error());
  return *k;
}

}  // namespace testsupport
