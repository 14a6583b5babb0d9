// Sealing of record bodies and side files at rest.
//
// Sealed form: "TXR1", a fresh 12-byte nonce, the AES-256-GCM ciphertext and
// its 16-byte tag; always 32 bytes longer than the plaintext. Only bytes at
// least 32 long that begin with the marker are ever treated as sealed.
// The two labels keep record bodies and side files apart: a value sealed for
// one use never opens as the other. Pure functions over a key; thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/result.h"

namespace atrest {

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Both labels are 23 ASCII bytes and must never change: every sealed value
// on disk depends on them.
inline constexpr std::string_view kRecordLabel = "tovu-zedazur at-rest v1";
inline constexpr std::string_view kSidecarLabel = "tovu-zedazur sidecar v1";
inline constexpr std::string_view kMarker = "TXR1";
inline constexpr std::size_t kSealOverhead = 32;  // marker + nonce + tag

inline ByteView view(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline std::string to_string(ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// HKDF-SHA256, no salt, over the identity's 32-byte seed, info = the record
// label. The same seed gives the same key in both programs.
Key key_from_identity(const core::crypto::Ed25519Key& identity);
Key key_from_seed(const std::array<std::uint8_t, 32>& seed);

// At least 32 bytes and the marker in front: the only test for "sealed".
bool looks_sealed(ByteView bytes);

// Fails only when the system random source fails ("system randomness: ...");
// nothing is then sealed with a weaker nonce.
// `spare` bytes of capacity are left past the sealed bytes, for a caller
// that frames them in place.
core::Result<Bytes> seal_with(const Key& key, std::string_view label, ByteView plaintext,
                              std::size_t spare = 0);
// Nothing unless the bytes look sealed and open under key and label.
std::optional<Bytes> open_with(const Key& key, std::string_view label, ByteView bytes);

core::Result<Bytes> seal_sidecar(const Key& key, ByteView plaintext);
std::optional<Bytes> open_sidecar(const Key& key, ByteView bytes);

}  // namespace atrest
