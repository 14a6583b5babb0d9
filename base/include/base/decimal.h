// base::parse_decimal<T>: the one decimal parser of the code base.
//
// Digits only (leading zeros fine), an optional leading "+" (and "-" for
// signed types) unless `sign` is Sign::none, no white space, value within
// [min, max] of T (or the given `max`). Anything else is nothing. Pure.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace base {

enum class Sign { allowed, none };

template <class T>
std::optional<T> parse_decimal(std::string_view s, T max = std::numeric_limits<T>::max(),
                               Sign sign = Sign::allowed) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  bool negative = false;
  if (sign == Sign::allowed && !s.empty() && (s.front() == '+' || (std::is_signed_v<T> && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  using U = std::make_unsigned_t<T>;
  // The largest magnitude allowed: max, or one past it for a negative value.
  const U limit = negative ? U(U(std::numeric_limits<T>::max()) + 1) : U(max);
  U v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const U d = U(c - '0');
    if (v > U((limit - d) / 10)) return std::nullopt;
    v = U(v * 10 + d);
  }
  if (!negative) return T(v);
  return v == 0 ? T(0) : T(-T(v - 1) - 1);
}

}  // namespace base
