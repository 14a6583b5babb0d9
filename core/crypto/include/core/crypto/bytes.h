// Byte strings and their text forms: hex, strict Base64, constant-time
// comparison. Pure functions, thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/ct_equal.h"
#include "core/result.h"

namespace core::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

// The bytes of a text, unchanged.
inline ByteView as_bytes(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}
inline Bytes to_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}
inline std::string as_text(ByteView b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Lower-case hex, two characters a byte.
std::string hex_encode(ByteView data);
// Accepts upper and lower case; fails on odd length or a non-hex character.
core::Result<Bytes> hex_decode(std::string_view text);
// Decodes exactly N bytes of hex.
template <std::size_t N>
core::Result<std::array<std::uint8_t, N>> hex_decode_fixed(std::string_view text) {
  auto b = hex_decode(text);
  if (!b) return b.take_error();
  if (b->size() != N)
    return core::fail("expected " + std::to_string(N) + " bytes of hex, got " +
                      std::to_string(b->size()));
  std::array<std::uint8_t, N> out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

// Standard alphabet (RFC 4648 "+/") with "=" padding.
std::string base64_encode(ByteView data);
// Strict: standard alphabet only, length a multiple of four, padding only at
// the end, and the unused low bits of the last character zero, so every
// byte string has exactly one accepted text.
core::Result<Bytes> base64_decode(std::string_view text);
// The value (0 to 63) of one character of the standard alphabet; -1 for
// any other, "=" included.
int base64_value(char c);

// Equal length and equal content, in time that depends only on the length.
using base::ct_equal;

// Overwrites a buffer in a way the compiler does not drop.
void wipe(std::span<std::uint8_t> data);

}  // namespace core::crypto
