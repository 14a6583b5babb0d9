// UTF-8: validation, lossy repair, decoding one code point and encoding
// one. "Invalid" follows the Unicode standard (no overlong forms, no
// surrogates, nothing past U+10FFFF); lossy repair replaces each maximal
// invalid subpart by one U+FFFD, as browsers and Rust's from_utf8_lossy do.
// Pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace base {

// Decodes the sequence at s[i] (i < s.size()): its length and code point in
// `cp`, or 0 with `bad` set to the length of the maximal invalid subpart
// (at least 1).
std::size_t utf8_decode(std::string_view s, std::size_t i, std::uint32_t& cp, std::size_t& bad);

bool valid_utf8(std::string_view bytes);
inline bool valid_utf8(std::span<const std::uint8_t> bytes) {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// The bytes as UTF-8 text, every invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Appends the code point's UTF-8 form (a surrogate or a value past
// U+10FFFF appends U+FFFD).
void append_utf8(std::string& out, std::uint32_t cp);

// The White_Space property.
bool is_unicode_space(std::uint32_t cp);

// Trims Unicode white space at the ends; invalid bytes are never white.
std::string_view trim_unicode(std::string_view s);
std::string_view trim_unicode_start(std::string_view s);
std::string_view trim_unicode_end(std::string_view s);

}  // namespace base
