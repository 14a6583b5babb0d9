#include "core/crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "core/crypto/random.h"

namespace core::crypto {

namespace {
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PctxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Pctx = std::unique_ptr<EVP_PKEY_CTX, PctxFree>;
}  // namespace

core::Result<Key32> x25519_public_from_secret(const Key32& secret) {
  Pkey k(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!k) return core::fail("x25519: the secret key was refused");
  Key32 pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size())
    return core::fail("x25519: no public key");
  return pub;
}

core::Result<X25519Pair> x25519_generate() {
  X25519Pair pair;
  auto r = random_fill(pair.secret);
  if (!r) return r.take_error();
  auto pub = x25519_public_from_secret(pair.secret);
  if (!pub) return pub.take_error();
  pair.public_key = *pub;
  return pair;
}

core::Result<Key32> x25519(const Key32& secret, const Key32& peer_public) {
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  Pkey peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return core::fail("x25519: a key was refused");
  Pctx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 out{};
  std::size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size())
    return core::fail("x25519: the peer's key is of low order");
  // A low-order peer key gives all zeros, which would leave the session key
  // to the other inputs alone; refuse it whatever the library did.
  Key32 zero{};
  if (ct_equal(out, zero)) return core::fail("x25519: the peer's key is of low order");
  return out;
}

}  // namespace core::crypto
