// Tests on eight bytes at once, for the scans that walk long texts (a
// message body, a page) and stop only at a few kinds of byte. Each test is
// exact for the word as a whole: it says whether any of the eight bytes is
// of the kind, not which one. Pure.
#pragma once

#include <cstdint>
#include <cstring>

namespace base::words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101u;
inline constexpr std::uint64_t kTops = 0x8080808080808080u;

// The eight bytes at p (which must all be readable), in memory order.
inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// Whether a byte of w has its top bit set (is not ASCII).
inline bool any_high(std::uint64_t w) { return (w & kTops) != 0; }

// Whether a byte of w is below n, for n at most 0x80.
inline bool any_below(std::uint64_t w, unsigned n) { return ((w - kOnes * n) & ~w & kTops) != 0; }

// Whether a byte of w equals b.
inline bool any_equal(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return ((x - kOnes) & ~x & kTops) != 0;
}

}  // namespace base::words
