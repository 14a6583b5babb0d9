/*
 * Lower-cases UTF-8 through GLib, and counts, cuts and pads text by character instead of by byte.
 */
#include "sorvaline/text.h"

#include <glib.h>

namespace sorvaline::text {

std::string unicode_lower(std::string_view s) {
  // g_utf8_strdown needs valid UTF-8, so other input comes back unchanged.
  if (!valid_utf8(s)) return std::string(s);
  gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(low ? low : "");
  g_free(low);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx, so counting the others counts characters.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view char_prefix(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // For n = 2, "été" is cut at byte 3, where the third character begins.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  for (std::size_t n = char_count(s); n < width; ++n) out.push_back(' ');
  return out;
}

}  // namespace sorvaline::text
