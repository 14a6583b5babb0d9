// tovucoords::Czyx: the four-byte address of a record. The store gives the
// fields no meaning; the first byte is called the plane elsewhere.
//
// Plain value; thread-safe like any value type.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace tovucoords {

struct Czyx {
  std::uint8_t c = 0;
  std::uint8_t z = 0;
  std::uint8_t y = 0;
  std::uint8_t x = 0;

  // c<<24 | z<<16 | y<<8 | x: ordering by key is ordering by field.
  constexpr std::uint32_t key() const {
    return (std::uint32_t(c) << 24) | (std::uint32_t(z) << 16) | (std::uint32_t(y) << 8) |
           std::uint32_t(x);
  }
  static constexpr Czyx from_key(std::uint32_t k) {
    return Czyx{std::uint8_t(k >> 24), std::uint8_t(k >> 16), std::uint8_t(k >> 8),
                std::uint8_t(k)};
  }

  // Field by field, c first: the same order as key().
  friend constexpr auto operator<=>(const Czyx&, const Czyx&) = default;
};

// "70.0.0.3": decimal fields without leading zeros.
std::string to_text(Czyx at);
// "Czyx { c: 70, z: 0, y: 0, x: 3 }", the form some error messages show.
std::string debug_text(Czyx at);

}  // namespace tovucoords

template <>
struct std::hash<tovucoords::Czyx> {
  std::size_t operator()(const tovucoords::Czyx& at) const noexcept { return at.key(); }
};
