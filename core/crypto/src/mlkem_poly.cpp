/*
 * Does the modular arithmetic, sampling and packing beneath K-PKE. Polynomials are sampled or
 * decoded, moved into the transform domain by ntt, multiplied there by basemul_acc, which leaves a
 * factor 1/R, and then either brought back by invntt_tomont or rescaled by tomont. Between these
 * steps coefficients are signed and only loosely reduced, so canonical has to run before a
 * computed polynomial is compressed or encoded. The only shared data are constant tables built at
 * compile time.
 */
#include "mlkem_poly.h"

#include "core/crypto/keccak.h"

namespace core::crypto::mlkem {

namespace {

constexpr std::int32_t kQ32 = kQ;

// Square and multiply over the bits of e. For 17^5, x passes through 17, 289 and 296, and r ends
// as 17 * 296 mod q = 1703.
constexpr std::int32_t pow_mod(std::int32_t b, int e) {
  std::int64_t r = 1, x = b % kQ32;
  for (; e > 0; e >>= 1) {
    if (e & 1) r = r * x % kQ32;
    x = x * x % kQ32;
  }
  return static_cast<std::int32_t>(r);
}

// Reverses the low seven bits: 1 becomes 64 and 6 becomes 48.
constexpr int brv7(int v) {
  int r = 0;
  for (int i = 0; i < 7; ++i) r |= ((v >> i) & 1) << (6 - i);
  return r;
}

constexpr std::int32_t kMont = (1 << 16) % kQ32;  // R mod q
constexpr std::int16_t centered(std::int64_t v) {
  // The remainder of a negative v is negative in C++, hence the added q and second remainder. The
  // result lies in -1664..1664; 2285, for example, becomes -1044.
  std::int64_t r = ((v % kQ32) + kQ32) % kQ32;
  if (r > kQ32 / 2) r -= kQ32;
  return static_cast<std::int16_t>(r);
}

// q^-1 mod 2^16, for Montgomery reduction.
constexpr std::uint16_t q_inverse() {
  // As q is odd, 1 is its inverse mod 2. Each step at least doubles the number of correct low
  // bits, so five steps reach 32, of which 16 are kept.
  std::uint32_t x = 1;
  for (int i = 0; i < 5; ++i) x = x * (2 - kQ32 * x);  // Newton steps mod 2^32
  return static_cast<std::uint16_t>(x);
}
constexpr std::uint16_t kQinv = q_inverse();

struct Tables {
  std::int16_t zetas[128];   // 17^brv7(k) * R, centred
  std::int16_t gammas[128];  // 17^(2 brv7(i) + 1) * R, centred
};

constexpr Tables make_tables() {
  Tables t{};
  for (int k = 0; k < 128; ++k) {
    // The factor R stored in the table cancels the 1/R of fqmul, so multiplying by an entry gives
    // a plain product.
    t.zetas[k] = centered(std::int64_t{pow_mod(17, brv7(k))} * kMont);
    t.gammas[k] = centered(std::int64_t{pow_mod(17, 2 * brv7(k) + 1)} * kMont);
  }
  return t;
}
constexpr Tables kT = make_tables();

constexpr std::int16_t kR2 = centered(std::int64_t{kMont} * kMont);  // R^2 mod q
// R^2 / 128: undoes the basemul's 1/R and applies the inverse's 1/128.
constexpr std::int16_t kInvScale = centered(std::int64_t{kMont} * kMont % kQ32 * pow_mod(128, kQ32 - 2));
// Rounded up to 20642679, less than one half above 2^36 / q. For n below 2^24 the error therefore
// stays under 1/q and the floor is exact.
constexpr std::uint64_t kDivQMul = ((std::uint64_t{1} << 36) + kQ32 - 1) / kQ32;

inline std::int16_t fqmul(std::int16_t a, std::int16_t b) {
  return montgomery_reduce(std::int32_t{a} * b);
}

}  // namespace

std::int16_t montgomery_reduce(std::int32_t a) {
  // t is chosen so that a - t * q is divisible by 2^16, which makes the shift exact and the result
  // a / R mod q. For a = 2285, t is -19, and 2285 + 63251 = 65536 gives 1. The result is below q
  // in size while |a| < q * 2^15.
  auto t = static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * kQinv));
  return static_cast<std::int16_t>((a - std::int32_t{t} * kQ32) >> 16);
}

std::int16_t barrett_reduce(std::int16_t a) {
  // v approximates 2^26 / q, so t is a / q rounded to the nearest integer and the result is
  // centred around zero: 5000 gives t = 2 and -1658.
  constexpr std::int32_t v = ((1 << 26) + kQ32 / 2) / kQ32;
  std::int32_t t = (v * a + (1 << 25)) >> 26;
  return static_cast<std::int16_t>(a - t * kQ32);
}

std::uint32_t div_q(std::uint32_t n) {
  // Multiplies and shifts instead of dividing, since a division's time can depend on its operands
  // and to_msg brings secret values here.
  return static_cast<std::uint32_t>((std::uint64_t{n} * kDivQMul) >> 36);
}

std::uint32_t compress(std::uint16_t x, int d) {
  // Rounds x * 2^d / q to the nearest integer; the mask wraps the top of the range to 0. With d =
  // 4, 1000 gives 5, while 3300 gives 16 and so 0.
  return div_q((std::uint32_t{x} << d) + kQ32 / 2) & ((1u << d) - 1);
}

std::uint16_t decompress(std::uint32_t y, int d) {
  // Rounds y * q / 2^d to the nearest integer. Compression loses precision: with d = 4, 1000 goes
  // to 5 and comes back as 1040.
  return static_cast<std::uint16_t>((y * kQ32 + (1u << (d - 1))) >> d);
}

// Runs seven layers and stops at pairs, so the result is 128 polynomials of degree one rather than
// 256 separate values. Each layer adds less than q to a coefficient's size; inputs below q thus
// stay under 8q = 26632, which fits int16, and one reduction at the end is enough.
void ntt(Poly& p) {
  int k = 1;
  for (int len = 128; len >= 2; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int16_t zeta = kT.zetas[k++];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = fqmul(zeta, p.c[j + len]);
        p.c[j + len] = static_cast<std::int16_t>(p.c[j] - t);
        p.c[j] = static_cast<std::int16_t>(p.c[j] + t);
      }
    }
  }
  reduce(p);
}

void invntt_tomont(Poly& p) {
  // Reads the table backwards. Since 17^128 is -1 mod q, the mirrored entry is the negated inverse
  // of the one ntt used, which is why the difference below is taken as upper minus lower.
  int k = 127;
  for (int len = 2; len <= 128; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      std::int16_t zeta = kT.zetas[k--];
      for (int j = start; j < start + len; ++j) {
        std::int16_t t = p.c[j];
        // The sums would double in every layer, so they are reduced each time; fqmul already keeps
        // the other half below q.
        p.c[j] = barrett_reduce(static_cast<std::int16_t>(t + p.c[j + len]));
        p.c[j + len] = fqmul(zeta, static_cast<std::int16_t>(p.c[j + len] - t));
      }
    }
  }
  for (auto& c : p.c) c = fqmul(c, kInvScale);
}

void basemul_acc(Poly& r, const PolyVec& a, const PolyVec& b) {
  for (int i = 0; i < kN / 2; ++i) {
    std::int32_t c0 = 0, c1 = 0;
    for (int v = 0; v < kK; ++v) {
      std::int16_t a0 = a.p[v].c[2 * i], a1 = a.p[v].c[2 * i + 1];
      std::int16_t b0 = b.p[v].c[2 * i], b1 = b.p[v].c[2 * i + 1];
      // Multiplies a0 + a1·X by b0 + b1·X modulo X^2 - gamma, so a1·b1 folds back into the
      // constant term. gamma carries a factor R, which leaves this double product with the same
      // 1/R as the others.
      c0 += fqmul(fqmul(a1, b1), kT.gammas[i]);
      c0 += fqmul(a0, b0);
      c1 += fqmul(a0, b1);
      c1 += fqmul(a1, b0);
    }
    // Each term is below q in size, so six of them fit int16 before reducing.
    r.c[2 * i] = barrett_reduce(static_cast<std::int16_t>(c0));
    r.c[2 * i + 1] = barrett_reduce(static_cast<std::int16_t>(c1));
  }
}

void tomont(Poly& p) {
  for (auto& c : p.c) c = fqmul(c, kR2);
}

void reduce(Poly& p) {
  for (auto& c : p.c) c = barrett_reduce(c);
}

void add(Poly& r, const Poly& a) {
  // Does not reduce; the caller must keep the sum within int16. In pke_encrypt, v below q plus
  // noise and at most 1665 fits easily.
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void sub(Poly& r, const Poly& a) {
  for (int i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] - a.c[i]);
}

void canonical(Poly& p) {
  for (auto& c : p.c) {
    c = barrett_reduce(c);
    // The shift gives -1 for negative values and 0 otherwise, so q is added without a branch: -5
    // becomes 3324.
    c = static_cast<std::int16_t>(c + ((c >> 15) & kQ));
  }
}

void sample_ntt(Poly& p, const std::uint8_t rho[32], std::uint8_t i, std::uint8_t j) {
  Sponge xof = shake128();
  std::uint8_t seed[34];
  std::copy(rho, rho + 32, seed);
  seed[32] = j;
  seed[33] = i;
  xof.absorb(ByteView(seed, sizeof seed));
  // Three blocks hold 336 candidates of 12 bits, of which about 81 percent fall below q, so 256
  // are usually found without squeezing more.
  std::uint8_t buf[3 * 168];
  xof.squeeze_blocks(buf, 3);
  std::size_t len = sizeof buf, pos = 0;
  int n = 0;
  while (n < kN) {
    // A block of 168 bytes is a multiple of 3, so no group of three is split when the buffer is
    // refilled.
    if (pos + 3 > len) {
      xof.squeeze_blocks(buf, 1);
      len = 168;
      pos = 0;
    }
    // Three bytes hold two 12-bit numbers, low bits first: 34 12 56 in hex gives 0x234 and 0x561.
    std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    pos += 3;
    if (d1 < kQ) p.c[n++] = static_cast<std::int16_t>(d1);
    // d1 may just have filled the last place, so the bound is tested again.
    if (d2 < kQ && n < kN) p.c[n++] = static_cast<std::int16_t>(d2);
  }
}

namespace {
// Rejection sampling of one block of SHAKE128 output into p, from its
// n-th coefficient on; returns how many p holds after it.
int parse_block(Poly& p, int n, const std::uint8_t* buf, std::size_t len) {
  for (std::size_t pos = 0; pos + 3 <= len && n < kN; pos += 3) {
    std::uint16_t d1 = static_cast<std::uint16_t>(buf[pos] | ((buf[pos + 1] & 0x0f) << 8));
    std::uint16_t d2 = static_cast<std::uint16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    if (d1 < kQ) p.c[n++] = static_cast<std::int16_t>(d1);
    if (d2 < kQ && n < kN) p.c[n++] = static_cast<std::int16_t>(d2);
  }
  return n;
}
}  // namespace

void sample_ntt_x4(Poly* const p[4], const std::uint8_t rho[32], const std::uint8_t i[4], const std::uint8_t j[4]) {
  constexpr std::size_t kRate = 168;
  // Each seed (rho || j || i) fits the first block with SHAKE128's padding.
  alignas(32) std::uint64_t st[25][4] = {};
  for (int k = 0; k < 4; ++k) {
    std::uint8_t block[kRate] = {};
    std::copy(rho, rho + 32, block);
    block[32] = j[k];
    block[33] = i[k];
    // The state is filled without a Sponge, so the padding is written by hand: the suffix right
    // after the 34 seed bytes and 0x80 in the last byte of the rate, as Sponge::finish does.
    block[34] = 0x1f;
    block[kRate - 1] ^= 0x80;
    for (std::size_t l = 0; l < kRate / 8; ++l) {
      std::uint64_t v = 0;
      for (int b = 7; b >= 0; --b) v = v << 8 | block[8 * l + std::size_t(b)];
      st[l][k] = v;
    }
  }
  int n[4] = {0, 0, 0, 0};
  for (;;) {
    keccak_f1600_x4(st);
    bool done = true;
    for (int k = 0; k < 4; ++k) {
      // A full polynomial takes no more input while the slower streams go on, so each result
      // equals what sample_ntt gives for the same indices.
      if (n[k] >= kN) continue;
      std::uint8_t buf[kRate];
      for (std::size_t l = 0; l < kRate / 8; ++l)
        for (int b = 0; b < 8; ++b) buf[8 * l + std::size_t(b)] = static_cast<std::uint8_t>(st[l][k] >> (8 * b));
      n[k] = parse_block(*p[k], n[k], buf, kRate);
      done = done && n[k] >= kN;
    }
    if (done) return;
  }
}

void sample_cbd2(Poly& p, const std::uint8_t seed[32], std::uint8_t nonce) {
  std::uint8_t in[33];
  std::copy(seed, seed + 32, in);
  in[32] = nonce;
  std::uint8_t buf[128];
  shake256(ByteView(in, sizeof in), buf);
  for (int i = 0; i < kN / 8; ++i) {
    std::uint32_t t = std::uint32_t{buf[4 * i]} | std::uint32_t{buf[4 * i + 1]} << 8 |
                      std::uint32_t{buf[4 * i + 2]} << 16 | std::uint32_t{buf[4 * i + 3]} << 24;
    // Adds neighbouring bits, leaving sums of 0 to 2 in two-bit fields. Each coefficient is one
    // field minus the next, from -2 to 2: the nibble 0111 gives 2 - 1 = 1.
    std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);
    for (int k = 0; k < 8; ++k) {
      auto a = static_cast<std::int16_t>((d >> (4 * k)) & 3);
      auto b = static_cast<std::int16_t>((d >> (4 * k + 2)) & 3);
      p.c[8 * i + k] = static_cast<std::int16_t>(a - b);
    }
  }
  // The stream and the seed both determine the secret noise, so neither is left on the stack.
  wipe(buf);
  wipe(in);
}

void encode12(std::uint8_t out[384], const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    auto a = static_cast<std::uint16_t>(p.c[2 * i]), b = static_cast<std::uint16_t>(p.c[2 * i + 1]);
    // The inverse of decode12: 0x234 and 0x561 become the bytes 34 12 56.
    out[3 * i] = static_cast<std::uint8_t>(a);
    out[3 * i + 1] = static_cast<std::uint8_t>((a >> 8) | (b << 4));
    out[3 * i + 2] = static_cast<std::uint8_t>(b >> 4);
  }
}

void decode12(Poly& p, const std::uint8_t in[384]) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(in[3 * i] | ((in[3 * i + 1] & 0x0f) << 8));
    p.c[2 * i + 1] = static_cast<std::int16_t>((in[3 * i + 1] >> 4) | (in[3 * i + 2] << 4));
  }
}

void compress_du(std::uint8_t out[320], const Poly& p) {
  for (int i = 0; i < kN / 4; ++i) {
    std::uint32_t t[4];
    for (int k = 0; k < 4; ++k) t[k] = compress(static_cast<std::uint16_t>(p.c[4 * i + k]), 10);
    std::uint8_t* o = out + 5 * i;
    // Packs four 10-bit values into five bytes, low bits first; the casts drop the bits that the
    // next byte carries.
    o[0] = static_cast<std::uint8_t>(t[0]);
    o[1] = static_cast<std::uint8_t>((t[0] >> 8) | (t[1] << 2));
    o[2] = static_cast<std::uint8_t>((t[1] >> 6) | (t[2] << 4));
    o[3] = static_cast<std::uint8_t>((t[2] >> 4) | (t[3] << 6));
    o[4] = static_cast<std::uint8_t>(t[3] >> 2);
  }
}

void decompress_du(Poly& p, const std::uint8_t in[320]) {
  for (int i = 0; i < kN / 4; ++i) {
    const std::uint8_t* a = in + 5 * i;
    std::uint32_t t[4] = {
        (a[0] | std::uint32_t{a[1]} << 8) & 0x3ff,
        (a[1] >> 2 | std::uint32_t{a[2]} << 6) & 0x3ff,
        (a[2] >> 4 | std::uint32_t{a[3]} << 4) & 0x3ff,
        (a[3] >> 6 | std::uint32_t{a[4]} << 2) & 0x3ff,
    };
    // The masks above have removed the neighbours' bits, so each t[k] is below 1024.
    for (int k = 0; k < 4; ++k) p.c[4 * i + k] = static_cast<std::int16_t>(decompress(t[k], 10));
  }
}

void compress_dv(std::uint8_t out[128], const Poly& p) {
  for (int i = 0; i < kN / 2; ++i) {
    std::uint32_t a = compress(static_cast<std::uint16_t>(p.c[2 * i]), 4);
    std::uint32_t b = compress(static_cast<std::uint16_t>(p.c[2 * i + 1]), 4);
    // The even coefficient goes into the low nibble, the order decompress_dv expects.
    out[i] = static_cast<std::uint8_t>(a | (b << 4));
  }
}

void decompress_dv(Poly& p, const std::uint8_t in[128]) {
  for (int i = 0; i < kN / 2; ++i) {
    p.c[2 * i] = static_cast<std::int16_t>(decompress(in[i] & 15, 4));
    p.c[2 * i + 1] = static_cast<std::int16_t>(decompress(in[i] >> 4, 4));
  }
}

void to_msg(std::uint8_t out[32], const Poly& p) {
  for (int i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    // Coefficients from 833 to 2496, those nearer to q / 2 than to 0, give a 1 bit.
    for (int k = 0; k < 8; ++k) byte |= compress(static_cast<std::uint16_t>(p.c[8 * i + k]), 1) << k;
    out[i] = static_cast<std::uint8_t>(byte);
  }
}

// Bit k of byte i sets coefficient 8i + k, the order in which to_msg collects the bits.
void from_msg(Poly& p, const std::uint8_t in[32]) {
  for (int i = 0; i < 32; ++i) {
    for (int k = 0; k < 8; ++k) {
      // A mask, not a branch: the message is secret.
      auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((in[i] >> k) & 1));
      p.c[8 * i + k] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

}  // namespace core::crypto::mlkem
