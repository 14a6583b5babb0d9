// Tests on eight bytes at once, for the scans that walk long texts (a
// message body, a page) and stop only at a few kinds of byte. Each test is
// exact for the word as a whole: it says whether any of the eight bytes is
// of the kind, not which one. Pure.
#pragma once

#include <bit>
#include <cstddef>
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

// The bytes of w below n (n at most 0x80), as the top bit of each: the
// lowest bit set is exact, bits above a marked byte may be false.
inline std::uint64_t below_marks(std::uint64_t w, unsigned n) { return (w - kOnes * n) & ~w & kTops; }

// The bytes of w that equal b, marked the same way.
inline std::uint64_t equal_marks(std::uint64_t w, unsigned char b) {
  const std::uint64_t x = w ^ (kOnes * b);
  return (x - kOnes) & ~x & kTops;
}

// Whether a byte of w is below n, for n at most 0x80.
inline bool any_below(std::uint64_t w, unsigned n) { return below_marks(w, n) != 0; }

// Whether a byte of w equals b.
inline bool any_equal(std::uint64_t w, unsigned char b) { return equal_marks(w, b) != 0; }

// The place in memory order of the first byte marked in non-zero marks
// (of below_marks or equal_marks, or of several ORed together).
inline std::size_t first_marked(std::uint64_t marks) {
  if constexpr (std::endian::native == std::endian::little)
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  else
    return static_cast<std::size_t>(std::countl_zero(marks)) / 8;
}

}  // namespace base::words
