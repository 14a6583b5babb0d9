/*
 * Cuts UTF-8 text at a character boundary and searches with ASCII case ignored; the containment
 * test is the search from position 0.
 */
#include "text_util.h"

namespace sorvaline::translator::text {

std::string_view cut_utf8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[end] is readable here because s is longer than max. For "aé" (3 bytes) and max 2, end drops
  // to 1 and "a" is left.
  std::size_t end = max;
  // Back off continuation bytes so the cut never splits a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

bool starts_with_ci(std::string_view s, std::string_view prefix) { return base::ascii_istarts_with(s, prefix); }

std::size_t find_ci(std::string_view s, std::string_view needle, std::size_t from) {
  if (needle.empty()) return from <= s.size() ? from : std::string_view::npos;
  const char first = ascii_lower(needle[0]);
  for (std::size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (ascii_lower(s[i]) == first && starts_with_ci(s.substr(i), needle)) return i;
  }
  return std::string_view::npos;
}

bool contains_ci(std::string_view s, std::string_view needle) {
  return find_ci(s, needle, 0) != std::string_view::npos;
}

}  // namespace sorvaline::translator::text
