#include "core/crypto/ed25519.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <memory>
#include <mutex>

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
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, key.seed.data(), key.seed.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!k || !ctx) return core::fail("ed25519: the signing key was refused");
  Signature64 sig{};
  std::size_t len = sig.size();
  static const std::uint8_t kDummy = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.empty() ? &kDummy : message.data(),
                     message.size()) != 1 ||
      len != sig.size())
    return core::fail("ed25519: signing failed");
  return sig;
}

bool ed25519_verify(const Key32& public_key, ByteView message, const Signature64& sig) {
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

// Decoding of RFC 8032 (5.1.3) reduced to its yes/no answer: x^2 =
// (y^2 - 1) / (d y^2 + 1) must have a root. Public data only, so the
// variable-time big-number code is fine here.
core::Status ed25519_check_point(const Key32& public_key) {
  const char* bad = "not a valid curve point";
  std::uint8_t be[32];
  for (int i = 0; i < 32; ++i) be[i] = public_key[31 - i];
  bool sign = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;
  BnCtx ctx(BN_CTX_new());
  if (!ctx) return core::fail("out of memory");
  BN_CTX_start(ctx.get());
  BIGNUM* p = BN_CTX_get(ctx.get());
  BIGNUM* y = BN_CTX_get(ctx.get());
  BIGNUM* d = BN_CTX_get(ctx.get());
  BIGNUM* t = BN_CTX_get(ctx.get());
  BIGNUM* u = BN_CTX_get(ctx.get());
  BIGNUM* v = BN_CTX_get(ctx.get());
  BIGNUM* e = BN_CTX_get(ctx.get());
  bool ok = false, computed = false;
  if (e != nullptr) {
    computed = true;
    // p = 2^255 - 19; d = -121665 / 121666.
    BN_set_bit(p, 255) && BN_sub_word(p, 19);
    BN_bin2bn(be, 32, y);
    if (BN_cmp(y, p) < 0) {
      BN_set_word(t, 121666);
      BN_mod_inverse(t, t, p, ctx.get());
      BN_set_word(d, 121665);
      BN_sub(d, p, d);
      BN_mod_mul(d, d, t, p, ctx.get());
      BN_mod_sqr(t, y, p, ctx.get());         // y^2
      BN_copy(u, t);
      BN_sub_word(u, 1);                      // u = y^2 - 1 (y^2 >= 1 or u wraps below)
      if (BN_is_negative(u)) BN_add(u, u, p);
      BN_mod_mul(v, d, t, p, ctx.get());
      BN_add_word(v, 1);
      BN_nnmod(v, v, p, ctx.get());           // v = d y^2 + 1, never zero
      if (BN_is_zero(u)) {
        ok = !sign;                           // x = 0 has no negative form
      } else {
        BN_mod_inverse(v, v, p, ctx.get());
        BN_mod_mul(u, u, v, p, ctx.get());    // x^2
        BN_copy(e, p);
        BN_sub_word(e, 1);
        BN_rshift1(e, e);                     // (p - 1) / 2
        BN_mod_exp(t, u, e, p, ctx.get());    // Euler's criterion
        ok = BN_is_one(t);
      }
    }
  }
  BN_CTX_end(ctx.get());
  if (!computed) return core::fail("out of memory");
  return ok ? core::ok() : core::fail(bad);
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

}  // namespace core::crypto
