#include "core/crypto/x25519.h"

#include <sodium.h>

#include <mutex>

#include "core/crypto/random.h"

namespace core::crypto {

namespace {
void sodium_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    int r = sodium_init();
    (void)r;
  });
}
}  // namespace

core::Result<Key32> x25519_public_from_secret(const Key32& secret) {
  sodium_once();
  Key32 pub{};
  if (crypto_scalarmult_base(pub.data(), secret.data()) != 0)
    return core::fail("x25519: the secret key was refused");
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
  sodium_once();
  Key32 out{};
  // A low-order peer key gives all zeros, which would leave the session key
  // to the other inputs alone; libsodium refuses it, and so do we whatever
  // the library did.
  int rc = crypto_scalarmult(out.data(), secret.data(), peer_public.data());
  Key32 zero{};
  if (rc != 0 || ct_equal(out, zero)) return core::fail("x25519: the peer's key is of low order");
  return out;
}

}  // namespace core::crypto
