// Small text helpers of the spam filter: UTF-8 walking, Unicode character
// classes (through ICU) and ASCII case folding. Every function is linear in
// its input and never reads past it; bytes that are not valid UTF-8 count as
// one character each that belongs to no class.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include "base/ascii.h"
#include "base/utf8.h"

namespace sorvaline::spam::text {

// One decoded character: its code point (U+FFFD for a bad byte) and how many
// bytes it took.
struct Char {
  char32_t cp = 0;
  std::size_t len = 1;
};

// The character starting at s[i]; i must be below s.size().
Char decode_at(std::string_view s, std::size_t i);
// The character ending just before s[end]; end must be above 0.
Char decode_before(std::string_view s, std::size_t end);

bool is_alphabetic(char32_t c);
bool is_alphanumeric(char32_t c);
bool is_uppercase(char32_t c);
bool is_whitespace(char32_t c);

using base::ascii_lower;
inline bool ieq_ascii(std::string_view a, std::string_view b) { return base::ascii_iequals(a, b); }

// Unicode white space removed from both ends, or only the front.
inline std::string_view trim(std::string_view s) { return base::trim_unicode(s); }
inline std::string_view trim_start(std::string_view s) { return base::trim_unicode_start(s); }

// Every one of `chars` (ASCII only) removed from both ends.
std::string_view trim_chars(std::string_view s, std::string_view chars);

bool contains(std::string_view s, std::string_view part);

}  // namespace sorvaline::spam::text
