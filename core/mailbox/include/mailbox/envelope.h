// "TTX1" envelopes: a message sealed to one recipient's Ed25519 identity
// with a fresh X25519 key, HKDF-SHA256 and AES-256-GCM. Anyone holding the
// recipient's public key can seal; only the identity's seed opens.
//
//   "TTX1" | ephemeral X25519 public (32) | nonce (12) | ciphertext + tag
//
// Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/result.h"

namespace mailbox {

using core::crypto::Bytes;
using core::crypto::ByteView;
using core::crypto::Key32;

inline constexpr std::string_view kMagic = "TTX1";
// HKDF info of the envelope key; every sealer and opener uses these bytes.
inline constexpr std::string_view kMailboxLabel = "tovu-mailbox-v1";
static_assert(kMailboxLabel.size() == 15);
// Magic, ephemeral key, nonce and tag: the envelope of an empty message.
inline constexpr std::size_t kMinEnvelope = 64;

// Seconds since the epoch; 0 when the clock reads earlier.
std::uint64_t now_secs();

// The Montgomery form of an Ed25519 public key; fails with "the identity
// key is not a valid point".
core::Result<Key32> ed25519_to_x25519(const Key32& ed_public);

// Errors: the conversion's, "random: {error}", "mail key", "mail seal failed".
core::Result<Bytes> seal_to(const Key32& recipient, ByteView plaintext);

// Errors: "not a TOVU mailbox envelope", "the envelope was not sealed to
// this identity (or it was changed)", "mail key".
core::Result<Bytes> open_with(const core::crypto::Ed25519Key& identity, ByteView envelope);

}  // namespace mailbox
