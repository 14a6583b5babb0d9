#include "core/crypto/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/ascii.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"

namespace core::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Fails only when no entropy source exists; verify still works then.
    int r = sodium_init();
    (void)r;
  });
}

// The group order L, little-endian.
constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0,    0,    0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0x10};

}  // namespace

core::Result<Ed25519Key> ed25519_from_seed(ByteView seed) {
  if (seed.size() != 32) return core::fail("an Ed25519 seed is 32 bytes");
  auto pub = ed25519_public_from_seed(seed);
  if (!pub) return pub.take_error();
  Ed25519Key k;
  std::copy(seed.begin(), seed.end(), k.seed.begin());
  k.public_key = *pub;
  return k;
}

core::Result<Ed25519Key> ed25519_generate() {
  Key32 seed{};
  CORE_TRY(random_fill(seed));
  auto k = ed25519_from_seed(seed);
  wipe(seed);
  return k;
}

core::Result<Key32> ed25519_public_from_seed(ByteView seed) {
  if (seed.size() != 32) return core::fail("an Ed25519 seed is 32 bytes");
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!k) return core::fail("ed25519: the seed was refused");
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != 32)
    return core::fail("ed25519: no public key");
  return pub;
}

core::Result<Signature64> ed25519_sign(const Ed25519Key& key, ByteView message) {
  sodium_once();
  // libsodium takes the secret as seed || public key, so the public key is
  // not derived again for every signature.
  std::uint8_t sk[64];
  std::copy(key.seed.begin(), key.seed.end(), sk);
  std::copy(key.public_key.begin(), key.public_key.end(), sk + 32);
  Signature64 sig{};
  int rc = crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk);
  wipe(std::span<std::uint8_t>(sk, sizeof sk));
  if (rc != 0) return core::fail("ed25519: signing failed");
  return sig;
}

bool ed25519_verify(const Key32& public_key, ByteView message, const Signature64& sig) {
  // What the strict check accepts, ordinary verification accepts too (the
  // same cofactorless equation over a subset of encodings), and libsodium is
  // much cheaper than an OpenSSL key object per call. Only what it refuses
  // is asked of OpenSSL, whose verification is the ordinary one.
  if (ed25519_verify_strict(public_key, message, sig)) return true;
  Pkey k(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), 32));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!k || !ctx) return false;
  static const std::uint8_t kDummy = 0;
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                          message.empty() ? &kDummy : message.data(), message.size()) == 1;
}

bool ed25519_verify_strict(const Key32& public_key, ByteView message, const Signature64& sig) {
  sodium_once();
  return crypto_sign_verify_detached(sig.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

core::Status ed25519_check_signature(const Signature64& sig) {
  // S is the little-endian upper half; compare from its top byte down.
  for (int i = 31; i >= 0; --i) {
    std::uint8_t s = sig[32 + i];
    if (s < kOrder[i]) return core::ok();
    if (s > kOrder[i]) return core::fail("the signature's scalar is not below the group order");
  }
  return core::fail("the signature's scalar is not below the group order");
}

// Decoding of RFC 8032 (5.1.3) reduced to its yes/no answer: y below p,
// and x^2 = (y^2 - 1) / (d y^2 + 1) a square (zero only without the sign
// bit). u/v is a square exactly when u*v is, so the Jacobi symbol of u*v
// answers without an inversion. Public data only, so variable-time
// big-number code is fine here.
core::Status ed25519_check_point(const Key32& public_key) {
  struct Consts {
    BIGNUM* p = BN_new();
    BIGNUM* d = BN_new();
    Consts() {
      BN_set_bit(p, 255);
      BN_sub_word(p, 19);
      BN_dec2bn(&d, "37095705934669439343138083508754565189542113879843219016388785533085940283555");
    }
  };
  static const Consts k;
  std::uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = public_key[31 - i];
  bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return core::fail("out of memory");
  BN_CTX_start(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* y2 = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  int verdict = -1;  // -1 no memory, 0 bad, 1 good
  if (v != nullptr && BN_bin2bn(be, 32, y) != nullptr) {
    verdict = 0;
    if (BN_cmp(y, k.p) < 0 && BN_mod_sqr(y2, y, k.p, ctx.get()) &&
        BN_mod_sub(u, y2, BN_value_one(), k.p, ctx.get()) &&
        BN_mod_mul(v, k.d, y2, k.p, ctx.get()) && BN_add_word(v, 1)) {
      if (BN_is_zero(u)) {
        verdict = sign ? 0 : 1;  // x = 0 has no negative form
      } else if (BN_mod_mul(u, u, v, k.p, ctx.get())) {
        verdict = BN_kronecker(u, k.p, ctx.get()) == 1 ? 1 : 0;
      }
    }
  }
  BN_CTX_end(ctx.get());
  if (verdict < 0) return core::fail("out of memory");
  return verdict == 1 ? core::ok() : core::fail("not a valid curve point");
}

core::Result<Key32> ed25519_public_to_x25519(const Key32& public_key) {
  sodium_once();
  Key32 out{};
  if (crypto_sign_ed25519_pk_to_curve25519(out.data(), public_key.data()) != 0)
    return core::fail("the identity key is not a valid point");
  return out;
}

Key32 ed25519_seed_to_x25519(const Key32& seed) {
  auto h = sha512(seed);
  Key32 out{};
  std::copy(h.begin(), h.begin() + 32, out.begin());
  wipe(h);
  out[0] &= 248;
  out[31] &= 127;
  out[31] |= 64;
  return out;
}

core::Result<Key32> parse_pubkey_hex(std::string_view text) {
  auto bytes = hex_decode(base::trim(text));
  if (!bytes.ok()) return core::fail("not hex: " + bytes.error());
  if (bytes->size() != 32) return core::fail("expected 32 bytes, got " + std::to_string(bytes->size()));
  Key32 k{};
  std::copy(bytes->begin(), bytes->end(), k.begin());
  auto point = ed25519_check_point(k);
  if (!point.ok()) return core::fail("not an Ed25519 key: " + point.error());
  return k;
}

}  // namespace core::crypto
