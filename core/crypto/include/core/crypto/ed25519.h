// Ed25519 (RFC 8032) identity keys, and their conversion to X25519.
// Thread-safe; a key is a plain value.
#pragma once

#include "core/crypto/bytes.h"

namespace core::crypto {

using Signature64 = std::array<std::uint8_t, 64>;

struct Ed25519Key {
  Key32 seed{};        // the secret: the 32-byte seed
  Key32 public_key{};  // its public half
};

core::Result<Ed25519Key> ed25519_from_seed(ByteView seed);
core::Result<Ed25519Key> ed25519_generate();
core::Result<Key32> ed25519_public_from_seed(ByteView seed);

core::Result<Signature64> ed25519_sign(const Ed25519Key& key, ByteView message);

// Ordinary verification as RFC 8032 describes it (cofactorless, canonical S).
bool ed25519_verify(const Key32& public_key, ByteView message, const Signature64& sig);
// Strict verification: additionally refuses non-canonical point encodings
// and small-order public keys or R values.
bool ed25519_verify_strict(const Key32& public_key, ByteView message, const Signature64& sig);

// Whether 32 bytes decode as a curve point (RFC 8032 decoding: y below p, a
// square root of x^2 exists, no negative zero). Fails with a reason.
core::Status ed25519_check_point(const Key32& public_key);
// An Ed25519 public key written in hex: trimmed, 32 bytes, a curve point.
// Errors "not hex: …", "expected 32 bytes, got {n}", "not an Ed25519 key: …".
core::Result<Key32> parse_pubkey_hex(std::string_view text);
// Whether a signature is well formed: its S half is below the group order.
core::Status ed25519_check_signature(const Signature64& sig);

// The X25519 public key (Montgomery u) of an Ed25519 public key; fails with
// "the identity key is not a valid point" when it has no such counterpart.
core::Result<Key32> ed25519_public_to_x25519(const Key32& public_key);
// The X25519 secret of an Ed25519 seed: the first half of SHA-512(seed),
// clamped.
Key32 ed25519_seed_to_x25519(const Key32& seed);

}  // namespace core::crypto
