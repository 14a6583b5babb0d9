/*
 * Seals a message to an Ed25519 identity and opens it again. Both directions convert the identity
 * to X25519, agree on a shared secret with a one-time key, and derive the AES key from it through
 * the same helper. Secrets are wiped as soon as the next step has used them, before that step's
 * result is checked, so the error paths are covered too.
 */
#include "mailbox/envelope.h"

#include <algorithm>
#include <chrono>

#include "core/crypto/aead.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/crypto/x25519.h"

namespace mailbox {
namespace {

using core::crypto::as_bytes;

// Each offset follows from the field before it: 4 bytes of magic, 32 of key (36), 12 of nonce
// (48). The 16-byte tag then gives kMinEnvelope, 64.
constexpr std::size_t kEphOff = 4;
constexpr std::size_t kNonceOff = 36;
constexpr std::size_t kBodyOff = 48;

core::Result<Bytes> envelope_key(const Key32& shared) {
  auto key = core::crypto::hkdf_sha256(shared, {}, as_bytes(kMailboxLabel), 32);
  if (!key) return core::fail("mail key");
  return key;
}

}  // namespace

std::uint64_t now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A negative count cast to unsigned would become a huge time.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

core::Result<Key32> ed25519_to_x25519(const Key32& ed_public) {
  return core::crypto::ed25519_public_to_x25519(ed_public);
}

core::Result<Bytes> seal_to(const Key32& recipient, ByteView plaintext) {
  auto their = ed25519_to_x25519(recipient);
  if (!their) return their.take_error();
  auto eph = core::crypto::x25519_generate();
  if (!eph) return eph.context("random");
  auto shared = core::crypto::x25519(eph->secret, *their);
  // Only the secret half is wiped; the public half is still needed for the envelope below.
  core::crypto::wipe(eph->secret);
  if (!shared) return core::fail("mail key");
  auto key = envelope_key(*shared);
  core::crypto::wipe(*shared);
  if (!key) return key.take_error();
  Bytes nonce(core::crypto::kAeadNonceLen);
  if (auto r = core::crypto::random_fill(nonce); !r) return r.context("random");
  // The magic is bound in as associated data, so the opener must pass the same bytes or the tag
  // fails.
  auto sealed = core::crypto::aes256gcm_seal(*key, nonce, as_bytes(kMagic), plaintext);
  core::crypto::wipe(*key);
  if (!sealed) return core::fail("mail seal failed");
  Bytes out;
  out.reserve(kBodyOff + sealed->size());
  out.insert(out.end(), kMagic.begin(), kMagic.end());
  out.insert(out.end(), eph->public_key.begin(), eph->public_key.end());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return out;
}

core::Result<Bytes> open_with(const core::crypto::Ed25519Key& identity, ByteView envelope) {
  // The size test comes first: it keeps the comparison and the fixed offsets below within the
  // buffer.
  if (envelope.size() < kMinEnvelope ||
      !std::equal(kMagic.begin(), kMagic.end(), envelope.begin()))
    return core::fail("not a TOVU mailbox envelope");
  Key32 mine = core::crypto::ed25519_seed_to_x25519(identity.seed);
  Key32 eph{};
  std::copy_n(envelope.begin() + kEphOff, eph.size(), eph.begin());
  auto shared = core::crypto::x25519(mine, eph);
  core::crypto::wipe(mine);
  // A low-order ephemeral key gives no secret; no honest sealer makes one.
  if (!shared) return core::fail("the envelope was not sealed to this identity (or it was changed)");
  auto key = envelope_key(*shared);
  core::crypto::wipe(*shared);
  if (!key) return key.take_error();
  auto plain = core::crypto::aes256gcm_open(*key, envelope.subspan(kNonceOff, core::crypto::kAeadNonceLen),
                                            as_bytes(kMagic), envelope.subspan(kBodyOff));
  core::crypto::wipe(*key);
  // A wrong key and altered bytes both show only as a failed tag, so one message covers both.
  if (!plain) return core::fail("the envelope was not sealed to this identity (or it was changed)");
  return plain;
}

}  // namespace mailbox
