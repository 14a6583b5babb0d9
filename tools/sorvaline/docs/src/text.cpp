#include "sorvaline/text.h"

#include <glib.h>

#include <cstdint>
#include <cstdio>

namespace sorvaline::text {
namespace {

// Decodes one code point at s[i]; returns its length, 0 for an invalid
// sequence. `bad_len` gets the length of the maximal invalid subpart (at
// least 1) so lossy display replaces exactly what it should.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t* cp, std::size_t* bad_len) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  *bad_len = 1;
  if (c0 < 0x80) {
    *cp = c0;
    return 1;
  }
  std::size_t need;
  std::uint32_t v;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    need = 1;
    v = c0 & 0x1F;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    need = 2;
    v = c0 & 0x0F;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    need = 3;
    v = c0 & 0x07;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    unsigned char ck = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (ck < l || ck > h) return 0;
    *bad_len = k + 1;
    v = (v << 6) | (ck & 0x3F);
  }
  *cp = v;
  return need + 1;
}

bool is_white(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::uint32_t cp;
    std::size_t bad;
    std::size_t n = decode(s, start, &cp, &bad);
    if (n == 0 || !is_white(cp)) break;
    start += n;
  }
  // Walk forward once more to find where the trailing white run begins.
  std::size_t end = start, i = start;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t bad;
    std::size_t n = decode(s, i, &cp, &bad);
    if (n == 0) {
      i += bad;
      end = i;
      continue;
    }
    i += n;
    if (!is_white(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string unicode_lower(std::string_view s) {
  if (!valid_utf8(s)) return std::string(s);
  gchar* low = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
  std::string out(low ? low : "");
  g_free(low);
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t bad;
    std::size_t n = decode(s, i, &cp, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

std::string_view char_prefix(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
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

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t bad;
    std::size_t n = decode(s, i, &cp, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", cp);
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t cp;
    std::size_t bad;
    std::size_t n = decode(bytes, i, &cp, &bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace sorvaline::text
