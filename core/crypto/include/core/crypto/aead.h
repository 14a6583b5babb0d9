// Authenticated encryption: AES-256-GCM and ChaCha20-Poly1305 (RFC 8439),
// both with 32-byte keys, 12-byte nonces and a 16-byte tag appended to the
// ciphertext. Thread-safe. A nonce must never repeat under one key.
#pragma once

#include <span>

#include "core/crypto/bytes.h"

namespace core::crypto {

inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;

// Returns ciphertext || tag.
core::Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
// The same into `out` of exactly plaintext.size() + kAeadTagLen bytes, for
// a caller that places the sealed bytes inside a buffer of its own.
core::Status aes256gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                 std::span<std::uint8_t> out);
// Takes ciphertext || tag; fails with "authentication failed" (kind
// corrupt) on a bad tag.
core::Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed);

core::Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad,
                                          ByteView plaintext);
core::Result<Bytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                          ByteView sealed);

}  // namespace core::crypto
