// ML-KEM-768 key encapsulation (FIPS 203): the inner public-key scheme
// K-PKE and the KEM around it with implicit rejection.
#include "core/crypto/mlkem.h"

#include <cstring>

#include "core/crypto/keccak.h"
#include "core/crypto/random.h"
#include "mlkem_poly.h"

namespace core::crypto {

namespace {

using mlkem::kK;
using mlkem::Poly;
using mlkem::PolyVec;

// 256 coefficients of 12 bits each fill 384 bytes.
constexpr std::size_t kPolyBytes = 384;
constexpr std::size_t kPkeEkLen = kPolyBytes * kK + 32;  // t̂ || rho
// Each of the kK polynomials of u packs 256 coefficients of 10 bits into 320 bytes, so v starts at
// offset 960.
constexpr std::size_t kCtUBytes = 320 * kK;

// Keeps the compiler from turning mask arithmetic on a secret back into a
// branch.
inline std::uint8_t value_barrier(std::uint8_t v) {
#if defined(__GNUC__) || defined(__clang__)
  __asm__ volatile("" : "+r"(v));
#endif
  return v;
}

template <class T>
void wipe_value(T& v) {
  // Overwrites the object's own bytes, so T must hold its data inline, as Poly and PolyVec do.
  wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&v), sizeof v));
}

// The nine entries four at a time (the permutations of four streams cost
// little more than one's), the ninth alone.
void expand_matrix(PolyVec a[kK], const std::uint8_t rho[32], bool transposed) {
  Poly* out[kK * kK];
  std::uint8_t is[kK * kK], js[kK * kK];
  for (int i = 0; i < kK; ++i)
    for (int j = 0; j < kK; ++j) {
      out[i * kK + j] = &a[i].p[j];
      // Transposing swaps the indices in the seed, not the storage: a[0].p[1] is then sampled as
      // entry (1, 0), and basemul_acc can still walk a[i] as a row.
      is[i * kK + j] = static_cast<std::uint8_t>(transposed ? j : i);
      js[i * kK + j] = static_cast<std::uint8_t>(transposed ? i : j);
    }
  int e = 0;
  for (; e + 4 <= kK * kK; e += 4) mlkem::sample_ntt_x4(out + e, rho, is + e, js + e);
  for (; e < kK * kK; ++e) mlkem::sample_ntt(*out[e], rho, is[e], js[e]);
}

// K-PKE key generation; writes the encryption key (t̂ || rho) and the
// decryption key (ŝ).
void pke_keygen(std::uint8_t ek[kPkeEkLen], std::uint8_t dk[kPolyBytes * kK], const Key32& d) {
  std::uint8_t seed_in[33];
  std::memcpy(seed_in, d.data(), 32);
  seed_in[32] = kK;  // the domain byte of the final standard
  auto g = sha3_512(ByteView(seed_in, sizeof seed_in));
  const std::uint8_t* rho = g.data();
  const std::uint8_t* sigma = g.data() + 32;

  PolyVec a[kK];
  expand_matrix(a, rho, false);
  PolyVec s, e;
  // The nonce runs on from s (0 to 2) into e (3 to 5), so that no two noise polynomials come from
  // the same stream.
  std::uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) mlkem::sample_cbd2(s.p[i], sigma, nonce++);
  for (int i = 0; i < kK; ++i) mlkem::sample_cbd2(e.p[i], sigma, nonce++);
  for (int i = 0; i < kK; ++i) {
    mlkem::ntt(s.p[i]);
    mlkem::ntt(e.p[i]);
  }
  for (int i = 0; i < kK; ++i) {
    Poly t;
    mlkem::basemul_acc(t, a[i], s);
    // basemul_acc leaves a factor 1/R; this multiplies it away so that t and e are in the same
    // form when added.
    mlkem::tomont(t);
    mlkem::add(t, e.p[i]);
    // encode12 keeps the low 12 bits of a coefficient, so negative values must be lifted into [0,
    // q) first.
    mlkem::canonical(t);
    mlkem::encode12(ek + kPolyBytes * i, t);
  }
  std::memcpy(ek + kPolyBytes * kK, rho, 32);
  for (int i = 0; i < kK; ++i) {
    mlkem::canonical(s.p[i]);
    mlkem::encode12(dk + kPolyBytes * i, s.p[i]);
  }
  wipe_value(s);
  wipe_value(e);
  // rho and sigma point into g, so it can be wiped only after rho has been copied into ek and the
  // noise has been sampled.
  wipe(g);
  wipe(seed_in);
}

// K-PKE encryption of the 32-byte message m under coins r.
void pke_encrypt(std::uint8_t ct[kMlkemCtLen], const std::uint8_t ek[kPkeEkLen],
                 const std::uint8_t m[32], const std::uint8_t r[32]) {
  // The key stores t already transformed, so it is decoded and used without an ntt call.
  PolyVec t;
  for (int i = 0; i < kK; ++i) mlkem::decode12(t.p[i], ek + kPolyBytes * i);
  const std::uint8_t* rho = ek + kPolyBytes * kK;
  PolyVec at[kK];
  expand_matrix(at, rho, true);

  PolyVec y, e1;
  Poly e2;
  // The noise depends on r and the nonce alone (0 to 2 for y, 3 to 5 for e1, 6 for e2).
  // Decapsulation relies on this: the same key, m and r must give the same ciphertext byte for
  // byte.
  std::uint8_t nonce = 0;
  for (int i = 0; i < kK; ++i) mlkem::sample_cbd2(y.p[i], r, nonce++);
  for (int i = 0; i < kK; ++i) mlkem::sample_cbd2(e1.p[i], r, nonce++);
  mlkem::sample_cbd2(e2, r, nonce++);
  for (int i = 0; i < kK; ++i) mlkem::ntt(y.p[i]);

  for (int i = 0; i < kK; ++i) {
    Poly u;
    mlkem::basemul_acc(u, at[i], y);
    // The factor R that the inverse transform adds cancels the 1/R from basemul_acc, so no tomont
    // is needed here.
    mlkem::invntt_tomont(u);
    mlkem::add(u, e1.p[i]);
    mlkem::canonical(u);
    mlkem::compress_du(ct + 320 * i, u);
  }
  Poly v, mu;
  mlkem::basemul_acc(v, t, y);
  mlkem::invntt_tomont(v);
  mlkem::add(v, e2);
  // Each message bit becomes 0 or 1665, about half of q, which is far enough apart to survive the
  // small noise.
  mlkem::from_msg(mu, m);
  mlkem::add(v, mu);
  mlkem::canonical(v);
  mlkem::compress_dv(ct + kCtUBytes, v);
  wipe_value(y);
  wipe_value(e1);
  wipe_value(e2);
  wipe_value(mu);
  wipe_value(v);
}

// Computes v - s·u, which leaves the encoded message plus small noise, and rounds each coefficient
// to a bit: 100 and 3300 give 0, 1700 gives 1. It reports no failure; the caller finds a bad
// ciphertext by encrypting again.
void pke_decrypt(std::uint8_t m[32], const std::uint8_t dk[kPolyBytes * kK],
                 const std::uint8_t ct[kMlkemCtLen]) {
  PolyVec u, s;
  for (int i = 0; i < kK; ++i) {
    mlkem::decompress_du(u.p[i], ct + 320 * i);
    mlkem::ntt(u.p[i]);
    mlkem::decode12(s.p[i], dk + kPolyBytes * i);
  }
  Poly v, w;
  mlkem::decompress_dv(v, ct + kCtUBytes);
  mlkem::basemul_acc(w, s, u);
  mlkem::invntt_tomont(w);
  mlkem::sub(v, w);
  mlkem::canonical(v);
  mlkem::to_msg(m, v);
  wipe_value(s);
  wipe_value(v);
  wipe_value(w);
}

}  // namespace

// Deterministic: the same d and z give the same pair. The parts of dk start at offsets 0, 1152,
// 2336 and 2368 and add up to 2400 bytes; mlkem768_decaps reads them by the same layout.
MlkemKeyPair mlkem768_keygen_derand(const Key32& d, const Key32& z) {
  MlkemKeyPair kp;
  std::uint8_t* dk = kp.dk.data();
  pke_keygen(kp.ek.data(), dk, d);
  // dk = dk_pke || ek || H(ek) || z
  std::memcpy(dk + kPolyBytes * kK, kp.ek.data(), kMlkemEkLen);
  Key32 h = sha3_256(kp.ek);
  std::memcpy(dk + kPolyBytes * kK + kMlkemEkLen, h.data(), 32);
  std::memcpy(dk + kPolyBytes * kK + kMlkemEkLen + 32, z.data(), 32);
  return kp;
}

core::Result<MlkemKeyPair> mlkem768_keygen() {
  std::uint8_t seeds[64];
  CORE_TRY(random_fill(seeds));
  Key32 d{}, z{};
  std::memcpy(d.data(), seeds, 32);
  std::memcpy(z.data(), seeds + 32, 32);
  auto kp = mlkem768_keygen_derand(d, z);
  wipe(seeds);
  wipe(d);
  wipe(z);
  return kp;
}

core::Status mlkem768_check_ek(ByteView ek) {
  if (ek.size() != kMlkemEkLen)
    return core::fail("the encapsulation key is " + std::to_string(ek.size()) +
                      " bytes (want 1184)");
  for (int i = 0; i < kK; ++i) {
    Poly p;
    // decode12 can return anything up to 4095, and 3329 would be a second spelling of 0, so each
    // coefficient is checked against q. The early return depends on public data only.
    mlkem::decode12(p, ek.data() + kPolyBytes * i);
    for (auto c : p.c)
      if (c >= mlkem::kQ) return core::fail("the encapsulation key holds a coefficient not below q");
  }
  return core::ok();
}

core::Status mlkem768_check_dk(ByteView dk) {
  if (dk.size() != kMlkemDkLen)
    return core::fail("the decapsulation key is " + std::to_string(dk.size()) +
                      " bytes (want 2400)");
  // Decapsulation uses the stored hash as it stands, without recomputing it, so a mismatch with
  // the embedded encapsulation key has to be caught here.
  Key32 h = sha3_256(dk.subspan(kPolyBytes * kK, kMlkemEkLen));
  if (!ct_equal(h, dk.subspan(kPolyBytes * kK + kMlkemEkLen, 32)))
    return core::fail("the decapsulation key's hash of its encapsulation key does not match");
  return core::ok();
}

// Hashes m together with H(ek) into 64 bytes: the first half is the shared secret, the second the
// encryption coins. Because the coins follow from m and the key, whoever recovers m can rebuild
// the ciphertext.
core::Result<MlkemEncapsulation> mlkem768_encaps_derand(ByteView ek, const Key32& m) {
  CORE_TRY(mlkem768_check_ek(ek));
  std::uint8_t in[64];
  std::memcpy(in, m.data(), 32);
  Key32 h = sha3_256(ek);
  std::memcpy(in + 32, h.data(), 32);
  auto kr = sha3_512(ByteView(in, sizeof in));  // (K, r)
  MlkemEncapsulation out;
  pke_encrypt(out.ct.data(), ek.data(), m.data(), kr.data() + 32);
  std::memcpy(out.shared.data(), kr.data(), 32);
  wipe(kr);
  wipe(in);
  return out;
}

core::Result<MlkemEncapsulation> mlkem768_encaps(ByteView ek) {
  Key32 m{};
  CORE_TRY(random_fill(m));
  auto r = mlkem768_encaps_derand(ek, m);
  wipe(m);
  return r;
}

core::Result<Key32> mlkem768_decaps(const MlkemDk& dk, ByteView ct) {
  // Only a wrong length is reported as an error. A ciphertext of the right length that fails the
  // check below still returns a key, the rejection secret, so the caller cannot tell the two cases
  // apart from the result.
  if (ct.size() != kMlkemCtLen)
    return core::fail("the ciphertext is " + std::to_string(ct.size()) + " bytes (want 1088)");
  const std::uint8_t* dk_pke = dk.data();
  const std::uint8_t* ek_pke = dk.data() + kPolyBytes * kK;
  const std::uint8_t* h = ek_pke + kMlkemEkLen;
  const std::uint8_t* z = h + 32;

  std::uint8_t in[64];
  pke_decrypt(in, dk_pke, ct.data());
  std::memcpy(in + 32, h, 32);
  auto kr = sha3_512(ByteView(in, sizeof in));  // (K', r')

  // The rejection secret J(z || c), computed always so timing does not
  // depend on the outcome.
  Key32 reject{};
  Sponge j = shake256();
  j.absorb(ByteView(z, 32));
  j.absorb(ct);
  j.squeeze(reject);

  // Encrypts the recovered message again under the recovered coins; an honest ciphertext comes out
  // identical.
  MlkemCt again{};
  pke_encrypt(again.data(), ek_pke, in, kr.data() + 32);
  std::uint8_t diff = 0;
  // Collects the differences of all bytes with no early exit, so timing does not show where the
  // first one lies. Negating a nonzero diff sets the top bit of the 32-bit value, while 0 leaves
  // it clear; the mask is built from that bit.
  for (std::size_t i = 0; i < kMlkemCtLen; ++i) diff |= static_cast<std::uint8_t>(again[i] ^ ct[i]);
  // 0xff when the ciphertexts differ, 0 when they match.
  std::uint8_t mask = value_barrier(
      static_cast<std::uint8_t>(-static_cast<std::uint8_t>((static_cast<std::uint32_t>(-std::int32_t{diff}) >> 31) & 1)));
  // Selects without a branch: mask 0 leaves kr's byte, mask 0xff turns it into reject's. With 0xa5
  // and 0x3c the xor is 0x99, and 0xa5 ^ 0x99 is 0x3c.
  Key32 out{};
  for (int i = 0; i < 32; ++i)
    out[i] = static_cast<std::uint8_t>(kr[i] ^ (mask & (kr[i] ^ reject[i])));
  wipe(kr);
  wipe(in);
  wipe(reject);
  return out;
}

}  // namespace core::crypto
