/*
 * Decides what kind of address an attribute value is by first normalising it the way a browser's
 * URL parser does. url_input trims and strips the value, url_scheme reads a scheme from the
 * result, and is_web_url and is_data_image build on both. The normalised copy serves only for
 * judging; callers are given a scheme or a yes or no, never a rewritten address.
 */
#include "htmlview/url.h"

#include "base/ascii.h"

namespace htmlview {
namespace {

using base::ascii_alpha;
using base::ascii_digit;
using base::ascii_lower;
// The parameter is unsigned so that bytes from 0x80 up, such as those of a UTF-8 no-break space,
// do not turn negative and count as controls.
bool c0_or_space(unsigned char c) { return c <= 0x20; }

// A media-type token character (RFC 7230 tchar).
bool token_char(char c) {
  if (ascii_alpha(c) || ascii_digit(c)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

// Trims controls and spaces at both ends, but inside the value drops only tab, line feed and
// carriage return: "java\tscript:x" becomes "javascript:x", while "a b:c" keeps its space. A value
// of nothing but controls gives an empty string.
std::string url_input(std::string_view value) {
  std::size_t b = 0, e = value.size();
  while (b < e && c0_or_space(static_cast<unsigned char>(value[b]))) ++b;
  while (e > b && c0_or_space(static_cast<unsigned char>(value[e - 1]))) --e;
  std::string out;
  out.reserve(e - b);
  for (std::size_t i = b; i < e; ++i) {
    char c = value[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Gives the scheme in lower case without its colon, or nothing for a relative reference. A
// character that cannot stand in a scheme before the first colon settles it as relative.
std::optional<std::string> url_scheme(std::string_view value) {
  std::string in = url_input(value);
  if (in.empty() || !ascii_alpha(in[0])) return std::nullopt;
  std::string scheme;
  for (char c : in) {
    if (c == ':') return scheme;
    if (!(ascii_alpha(c) || ascii_digit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
    scheme += ascii_lower(c);
  }
  return std::nullopt;
}

bool is_web_url(std::string_view value) {
  auto scheme = url_scheme(value);
  if (!scheme || (*scheme != "http" && *scheme != "https")) return false;
  std::string in = url_input(value);
  // The scheme has one character for each one in the normalised text, so its length plus the colon
  // is where the rest begins.
  std::size_t i = scheme->size() + 1;
  // Special schemes skip any run of slashes and backslashes before the host.
  while (i < in.size() && (in[i] == '/' || in[i] == '\\')) ++i;
  std::size_t end = i;
  while (end < in.size() && in[end] != '/' && in[end] != '\\' && in[end] != '?' && in[end] != '#') ++end;
  std::string_view authority = std::string_view(in).substr(i, end - i);
  auto at = authority.rfind('@');
  std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  auto colon = host.rfind(':');
  // A bracketed IPv6 address has colons of its own, so with a "]" present nothing is cut.
  if (colon != std::string_view::npos && host.find(']') == std::string_view::npos) host = host.substr(0, colon);
  return !host.empty();
}

bool is_data_image(std::string_view value) {
  auto scheme = url_scheme(value);
  if (!scheme || *scheme != "data") return false;
  std::string in = url_input(value);
  std::string_view rest = std::string_view(in).substr(5);
  // The data: URL processor strips ASCII white space around the media type.
  while (!rest.empty() && (rest[0] == ' ' || rest[0] == '\f')) rest.remove_prefix(1);
  if (!base::ascii_istarts_with(rest, "image/")) return false;
  rest.remove_prefix(6);
  std::size_t n = 0;
  while (n < rest.size() && token_char(rest[n])) ++n;
  // The subtype needs at least one character and something after it, so "data:image/,x" and a bare
  // "data:image/png" both fail.
  return n > 0 && n < rest.size() && (rest[n] == ';' || rest[n] == ',' || rest[n] == ' ');
}

}  // namespace htmlview
