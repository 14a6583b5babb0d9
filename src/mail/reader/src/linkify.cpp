/*
 * Turns plain text into HTML in which http and https addresses become links to /open?u=, the
 * address percent-encoded as the parameter. linkify goes from one address to the next and escapes
 * the text between them; address_end finds where an address stops, and trailing_punct tells which
 * closing characters go back to the text.
 */
#include <algorithm>
#include <string>

#include "base/utf8.h"
#include "core/util.h"
#include "mail/linkify.h"

namespace mail {
namespace {

// Where the address starting at `at` ends: before Unicode white space,
// '<', '>' or '"'.
std::size_t address_end(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size()) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '"') return i;
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t len = base::utf8_decode(text, i, cp, bad);
    if (len != 0 && base::is_unicode_space(cp)) return i;
    // Bytes that do not decode stay in the address; bad says how many to step over.
    i += len != 0 ? len : bad;
  }
  return i;
}

bool trailing_punct(char c) {
  switch (c) {
    case '!': case ')': case ',': case '.': case ':': case ';': case '?': case ']':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string linkify(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t s = text.find("https://", pos), h = text.find("http://", pos);
    std::size_t at = std::min(s, h);
    if (at == std::string_view::npos) break;
    std::size_t prefix = at == s ? 8 : 7;
    out += core::html_escape(text.substr(pos, at - pos));
    std::size_t end = address_end(text, at);
    while (end - at > prefix && trailing_punct(text[end - 1])) --end;
    std::string_view addr = text.substr(at, end - at);
    out += "<a href=\"/open?u=";
    out += core::pct_encode(addr);
    out += "\" rel=\"noopener noreferrer\">";
    out += core::html_escape(addr);
    out += "</a>";
    pos = end;
  }
  out += core::html_escape(text.substr(std::min(pos, text.size())));
  return out;
}

}  // namespace mail
