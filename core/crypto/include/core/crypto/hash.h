// Hashes, HMAC and HKDF over SHA-2 (and SHA-1 for the WebSocket accept key).
// Pure functions, thread-safe.
#pragma once

#include <string>

#include "core/crypto/bytes.h"

namespace core::crypto {

std::array<std::uint8_t, 20> sha1(ByteView data);
Key32 sha256(ByteView data);
std::array<std::uint8_t, 64> sha512(ByteView data);
// Lower-case hex of SHA-256.
std::string sha256_hex(ByteView data);

Key32 hmac_sha256(ByteView key, ByteView data);

// HKDF-SHA256 (RFC 5869). An empty salt means 32 zero bytes.
Key32 hkdf_extract(ByteView salt, ByteView ikm);
// length at most 255 * 32.
core::Result<Bytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length);
core::Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length);

}  // namespace core::crypto
