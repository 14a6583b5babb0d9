#include "atrest/seal.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>

#include "core/crypto/aead.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"

namespace atrest {
namespace {

constexpr std::size_t kNonceLen = 12;

// A sync seals every message: one read of the system random source per
// seal was a system call per record. Each thread takes its nonces from 32
// at a time drawn from that same source. A child made by fork() starts
// with a copy of the parent's unused nonces, and the same nonce under the
// same key would give the key away, so a fork throws every pool away.
std::atomic<unsigned> fork_generation{0};

struct NoncePool {
  std::array<std::uint8_t, kNonceLen * 32> bytes{};
  std::size_t used = sizeof(bytes);
  unsigned generation = 0;
  ~NoncePool() { core::crypto::wipe(bytes); }
};

core::Status next_nonce(std::span<std::uint8_t, kNonceLen> out) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local NoncePool pool;
  const unsigned generation = fork_generation.load();
  if (pool.used == pool.bytes.size() || pool.generation != generation) {
    CORE_TRY(core::crypto::random_fill(pool.bytes));
    pool.used = 0;
    pool.generation = generation;
  }
  std::copy_n(pool.bytes.begin() + pool.used, kNonceLen, out.begin());
  std::fill_n(pool.bytes.begin() + pool.used, kNonceLen, std::uint8_t{0});  // handed out once
  pool.used += kNonceLen;
  return core::ok();
}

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
  std::array<std::uint8_t, kNonceLen> nonce;
  if (auto st = next_nonce(nonce); !st) return core::fail("system randomness: " + st.error());
  // Sealed in place behind the marker and nonce: one buffer the size of
  // the body, not a second one and a copy (a sync seals every message).
  const std::size_t head = kMarker.size() + kNonceLen;
  Bytes out;
  out.reserve(head + plaintext.size() + core::crypto::kAeadTagLen + spare);
  out.insert(out.end(), kMarker.begin(), kMarker.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.resize(head + plaintext.size() + core::crypto::kAeadTagLen);
  CORE_TRY(core::crypto::aes256gcm_seal_into(key, nonce, view(label), plaintext, std::span(out).subspan(head)));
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
