// Polynomial arithmetic of ML-KEM: coefficients mod q = 3329 held as int16
// in Montgomery or plain form, the number-theoretic transform, sampling and
// the byte encodings. Internal to core_crypto.
#pragma once

#include <cstdint>

#include "core/crypto/bytes.h"

namespace core::crypto::mlkem {

inline constexpr int kN = 256;
inline constexpr int kK = 3;
inline constexpr std::int16_t kQ = 3329;

struct Poly {
  std::int16_t c[kN];
};
struct PolyVec {
  Poly p[kK];
};

// Field helpers, exposed for the tests.
std::int16_t montgomery_reduce(std::int32_t a);
std::int16_t barrett_reduce(std::int16_t a);
std::uint32_t div_q(std::uint32_t n);  // floor(n / q) for n < 2^24, constant time
std::uint32_t compress(std::uint16_t x, int d);    // x canonical in [0, q)
std::uint16_t decompress(std::uint32_t y, int d);

void ntt(Poly& p);             // output reduced, |c| < q
void invntt_tomont(Poly& p);   // multiplies by the Montgomery factor as well
void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b);  // sum a[i]*b[i] / R
void tomont(Poly& p);
void reduce(Poly& p);
void add(Poly& r, const Poly& a);
void sub(Poly& r, const Poly& a);  // r = r - a
void canonical(Poly& p);           // into [0, q)

// Â[i][j] from SHAKE128(rho || j || i); rejection sampling on public data.
void sample_ntt(Poly& p, const std::uint8_t rho[32], std::uint8_t i, std::uint8_t j);
// The same for four (i, j) at once, sharing each permutation.
void sample_ntt_x4(Poly* const p[4], const std::uint8_t rho[32], const std::uint8_t i[4], const std::uint8_t j[4]);
// CBD with eta = 2 from SHAKE256(seed || nonce), 128 bytes.
void sample_cbd2(Poly& p, const std::uint8_t seed[32], std::uint8_t nonce);

void encode12(std::uint8_t out[384], const Poly& p);  // p canonical
void decode12(Poly& p, const std::uint8_t in[384]);   // values up to 4095 kept as they are
void compress_du(std::uint8_t out[320], const Poly& p);  // du = 10, p canonical
void decompress_du(Poly& p, const std::uint8_t in[320]);
void compress_dv(std::uint8_t out[128], const Poly& p);  // dv = 4
void decompress_dv(Poly& p, const std::uint8_t in[128]);
void to_msg(std::uint8_t out[32], const Poly& p);        // compress with d = 1
void from_msg(Poly& p, const std::uint8_t in[32]);       // decompress with d = 1

}  // namespace core::crypto::mlkem
