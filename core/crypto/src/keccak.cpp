#include "core/crypto/keccak.h"

#include <cstring>

namespace core::crypto {

namespace {

struct Tables {
  std::uint64_t rc[24] = {};
  int rho[25] = {};  // rotation of lane x + 5y
  int pi[25] = {};   // destination lane of lane x + 5y
};

// The constants are derived as FIPS 202 defines them rather than typed in,
// so no digit can be mistyped.
constexpr Tables make_tables() {
  Tables t;
  // Round constants from the degree-8 LFSR.
  std::uint8_t r = 1;
  for (int round = 0; round < 24; ++round) {
    std::uint64_t c = 0;
    for (int j = 0; j < 7; ++j) {
      if (r & 1) c |= std::uint64_t{1} << ((1 << j) - 1);
      r = static_cast<std::uint8_t>((r & 0x80) ? (r << 1) ^ 0x71 : (r << 1));
    }
    t.rc[round] = c;
  }
  int x = 1, y = 0;
  for (int step = 0; step < 24; ++step) {
    t.rho[x + 5 * y] = ((step + 1) * (step + 2) / 2) % 64;
    int nx = y, ny = (2 * x + 3 * y) % 5;
    x = nx;
    y = ny;
  }
  for (int xx = 0; xx < 5; ++xx)
    for (int yy = 0; yy < 5; ++yy) t.pi[xx + 5 * yy] = yy + 5 * ((2 * xx + 3 * yy) % 5);
  return t;
}

constexpr Tables kT = make_tables();

// The vector-lane helpers are internal and inlined: no vector crosses a
// call, so the note that their calling convention depends on AVX is moot.
#pragma GCC diagnostic ignored "-Wpsabi"

template <class L>
inline L rol(L v, int s) {
  return s == 0 ? v : (v << s) | (v >> (64 - s));
}

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

inline void store64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// One permutation over lanes of type L: a 64-bit word, or a vector of them
// holding the same lane of several states side by side.
template <class L>
inline void permute(L a[25]) {
  L b[25], c[5], d[5];
  for (int round = 0; round < 24; ++round) {
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
#pragma GCC unroll 5
    for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ rol(c[(x + 1) % 5], 1);
#pragma GCC unroll 25
    for (int i = 0; i < 25; ++i) b[kT.pi[i]] = rol(a[i] ^ d[i % 5], kT.rho[i]);
#pragma GCC unroll 5
    for (int y = 0; y < 25; y += 5) {
#pragma GCC unroll 5
      for (int x = 0; x < 5; ++x)
        a[y + x] = b[y + x] ^ (~b[y + (x + 1) % 5] & b[y + (x + 2) % 5]);
    }
    a[0] ^= kT.rc[round];
  }
}

typedef std::uint64_t Lanes4 __attribute__((vector_size(32)));

}  // namespace

void keccak_f1600(std::uint64_t a[25]) { permute(a); }

// Built for AVX-512 (rotates and three-way logic in one instruction each)
// and AVX2 beside the plain form; the loader picks what the processor has.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void keccak_f1600_x4(std::uint64_t state[25][4]) {
  Lanes4 a[25];
  std::memcpy(a, state, sizeof a);
  permute(a);
  std::memcpy(state, a, sizeof a);
}

Sponge::Sponge(std::size_t rate, std::uint8_t suffix) : rate_(rate), suffix_(suffix) {}

void Sponge::absorb(ByteView data) {
  if (squeezing_) return;
  std::size_t i = 0;
  // Byte-wise until lane-aligned, then whole lanes, then whole blocks.
  while (i < data.size()) {
    if (pos_ == 0 && data.size() - i >= rate_) {
      for (std::size_t l = 0; l < rate_ / 8; ++l) s_[l] ^= load64(data.data() + i + 8 * l);
      keccak_f1600(s_);
      i += rate_;
      continue;
    }
    s_[pos_ / 8] ^= std::uint64_t{data[i]} << (8 * (pos_ % 8));
    ++i;
    if (++pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
}

void Sponge::finish() {
  s_[pos_ / 8] ^= std::uint64_t{suffix_} << (8 * (pos_ % 8));
  s_[(rate_ - 1) / 8] ^= std::uint64_t{0x80} << (8 * ((rate_ - 1) % 8));
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void Sponge::squeeze(std::span<std::uint8_t> out) {
  if (!squeezing_) finish();
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    out[i] = static_cast<std::uint8_t>(s_[pos_ / 8] >> (8 * (pos_ % 8)));
    ++pos_;
  }
}

void Sponge::squeeze_blocks(std::uint8_t* out, std::size_t blocks) {
  if (!squeezing_) finish();
  for (std::size_t b = 0; b < blocks; ++b) {
    // A partly read block is finished first so blocks stay aligned.
    if (pos_ != 0) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    for (std::size_t l = 0; l < rate_ / 8; ++l) store64(out + b * rate_ + 8 * l, s_[l]);
    pos_ = rate_;
  }
}

Sponge shake128() { return Sponge(168, 0x1f); }
Sponge shake256() { return Sponge(136, 0x1f); }

Key32 sha3_256(ByteView data) {
  Sponge s(136, 0x06);
  s.absorb(data);
  Key32 out{};
  s.squeeze(out);
  return out;
}

std::array<std::uint8_t, 64> sha3_512(ByteView data) {
  Sponge s(72, 0x06);
  s.absorb(data);
  std::array<std::uint8_t, 64> out{};
  s.squeeze(out);
  return out;
}

void shake256(ByteView data, std::span<std::uint8_t> out) {
  Sponge s = shake256();
  s.absorb(data);
  s.squeeze(out);
}

}  // namespace core::crypto
