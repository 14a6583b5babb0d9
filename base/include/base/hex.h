// Hex digits: the value of one, either case. Pure.
#pragma once

namespace base {

// 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F'; -1 for anything else.
inline constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline constexpr bool is_hex_digit(char c) { return hex_value(c) >= 0; }

}  // namespace base
