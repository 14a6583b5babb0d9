#include "atrest/seal.h"

#include <algorithm>

#include "core/crypto/aead.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"

namespace atrest {
namespace {

constexpr std::size_t kNonceLen = 12;

}  // namespace

Key key_from_seed(const std::array<std::uint8_t, 32>& seed) {
  // Cannot fail: 32 bytes is far below HKDF's output limit.
  auto out = core::crypto::hkdf_sha256(seed, {}, view(kRecordLabel), 32);
  Key key{};
  std::copy(out->begin(), out->end(), key.begin());
  return key;
}

Key key_from_identity(const core::crypto::Ed25519Key& identity) {
  return key_from_seed(identity.seed);
}

bool looks_sealed(ByteView bytes) {
  return bytes.size() >= kSealOverhead &&
         std::equal(kMarker.begin(), kMarker.end(), bytes.begin());
}

core::Result<Bytes> seal_with(const Key& key, std::string_view label, ByteView plaintext, std::size_t spare) {
  auto nonce = core::crypto::random_bytes(kNonceLen);
  if (!nonce) return core::fail("system randomness: " + nonce.error());
  // Sealed in place behind the marker and nonce: one buffer the size of
  // the body, not a second one and a copy (a sync seals every message).
  const std::size_t head = kMarker.size() + kNonceLen;
  Bytes out;
  out.reserve(head + plaintext.size() + core::crypto::kAeadTagLen + spare);
  out.insert(out.end(), kMarker.begin(), kMarker.end());
  out.insert(out.end(), nonce->begin(), nonce->end());
  out.resize(head + plaintext.size() + core::crypto::kAeadTagLen);
  CORE_TRY(core::crypto::aes256gcm_seal_into(key, *nonce, view(label), plaintext, std::span(out).subspan(head)));
  return out;
}

std::optional<Bytes> open_with(const Key& key, std::string_view label, ByteView bytes) {
  if (!looks_sealed(bytes)) return std::nullopt;
  auto nonce = bytes.subspan(kMarker.size(), kNonceLen);
  auto sealed = bytes.subspan(kMarker.size() + kNonceLen);
  auto plain = core::crypto::aes256gcm_open(key, nonce, view(label), sealed);
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

core::Result<Bytes> seal_sidecar(const Key& key, ByteView plaintext) {
  return seal_with(key, kSidecarLabel, plaintext);
}

std::optional<Bytes> open_sidecar(const Key& key, ByteView bytes) {
  return open_with(key, kSidecarLabel, bytes);
}

}  // namespace atrest
