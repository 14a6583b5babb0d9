#include "base/debug_form.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace base {

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_decode(s, i, cp, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop moves on even over invalid bytes.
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
          // No value above 0x9F gets here, so the escape is at most six characters.
          std::snprintf(buf, sizeof buf, "\\u{%x}", unsigned(cp));
          out += buf;
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace base
