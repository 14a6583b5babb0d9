// Fixed signing keys for tests, so two runs name the same peers.
#pragma once

#include <cstdint>

#include "core/crypto/ed25519.h"

namespace testsupport {

// The Ed25519 key whose 32-byte seed is `fill` repeated.
core::crypto::Ed25519Key identity(std::uint8_t fill);

}  // namespace testsupport
