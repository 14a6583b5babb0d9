#include "core/util.h"

#include "base/clean_text.h"

namespace core {

void append_html_escaped(std::string& out, std::string_view text) {
  // The one door of outside text into a page: besides the five special
  // characters, bytes that are no UTF-8 and stray C0 controls (a NUL from a
  // peer, an escape from a page title) become U+FFFD, so every page is
  // valid UTF-8 and nothing after such a byte is lost.
  std::string clean;
  if (!base::clean_text(text)) {
    clean = base::utf8_lossy_text(text);
    text = clean;
  }
  // Runs without a special character are copied whole.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char* with = nullptr;
    switch (text[i]) {
      case '&': with = "&amp;"; break;
      case '<': with = "&lt;"; break;
      case '>': with = "&gt;"; break;
      case '"': with = "&quot;"; break;
      case '\'': with = "&#39;"; break;
      default: continue;
    }
    out.append(text.substr(run, i - run));
    out += with;
    run = i + 1;
  }
  out.append(text.substr(run));
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_html_escaped(out, text);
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
