// X25519 (RFC 7748). Thread-safe.
#pragma once

#include "core/crypto/bytes.h"

namespace core::crypto {

struct X25519Pair {
  Key32 secret{};
  Key32 public_key{};
};

// A fresh key pair from the system's random source.
core::Result<X25519Pair> x25519_generate();
core::Result<Key32> x25519_public_from_secret(const Key32& secret);
// The shared secret; an all-zero result (a low-order peer key) is refused.
core::Result<Key32> x25519(const Key32& secret, const Key32& peer_public);

}  // namespace core::crypto
