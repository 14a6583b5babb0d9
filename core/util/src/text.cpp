#include "core/util.h"

#include "base/clean_text.h"

namespace core {

std::string html_escape(std::string_view text) {
  // The one door of outside text into a page: besides the five special
  // characters, bytes that are no UTF-8 and stray C0 controls (a NUL from a
  // peer, an escape from a page title) become U+FFFD, so every page is
  // valid UTF-8 and nothing after such a byte is lost.
  std::string clean;
  if (!base::clean_text(text)) {
    clean = base::utf8_lossy_text(text);
    text = clean;
  }
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

std::string pct_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3 / 2);
  for (unsigned char ch : text) {
    bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
                 ch == '.' || ch == '_' || ch == '~';
    if (plain) {
      out += char(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

}  // namespace core
