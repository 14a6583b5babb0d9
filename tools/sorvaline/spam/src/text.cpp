/*
 * Walks UTF-8 text one character at a time in either direction and sorts characters into classes.
 * Decoding has no failure result: a bad byte comes back as U+FFFD with length 1, so a caller's
 * loop keeps moving. The letter, digit and capital tests answer ASCII by plain ranges and ask ICU
 * only beyond it.
 */
#include "text.h"

#include <unicode/uchar.h>

namespace sorvaline::spam::text {

namespace {

constexpr char32_t kBad = 0xFFFD;

// Continuation bytes have the form 10xxxxxx: 0xA9 passes, the lead byte 0xC3 does not.
bool cont(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Char decode_at(std::string_view s, std::size_t i) {
  std::uint32_t cp;
  std::size_t bad;
  const std::size_t n = base::utf8_decode(s, i, cp, bad);
  if (n == 0) return {kBad, 1};
  return {char32_t(cp), n};
}

Char decode_before(std::string_view s, std::size_t end) {
  // Step back over at most three continuation bytes to a lead byte and check
  // that the character found there ends exactly at `end`.
  std::size_t start = end - 1;
  for (int k = 0; k < 3 && start > 0 && cont(static_cast<unsigned char>(s[start])); ++k) --start;
  const Char c = decode_at(s, start);
  // For é (C3 A9) and end 2, start steps back to 0 and 0 + 2 fits. For the letter a followed by a
  // lone A9, start also reaches 0, but 0 + 1 is not 2, so the A9 counts as one bad character.
  if (start + c.len == end) return c;
  return {kBad, 1};
}

bool is_alphabetic(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (c == kBad) return false;
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(static_cast<UChar32>(c));
  // Numbers that are not letters count as well, such as ² and ½.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_uppercase(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_whitespace(char32_t c) { return base::is_unicode_space(std::uint32_t(c)); }

std::string_view trim_chars(std::string_view s, std::string_view chars) {
  const auto first = s.find_first_not_of(chars);
  // Nothing is left to keep; substr would throw if it were given npos as its start.
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(chars);
  return s.substr(first, last - first + 1);
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace sorvaline::spam::text
