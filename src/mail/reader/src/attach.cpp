#include <string>

#include "core/util.h"
#include "mail/reader.h"

namespace mail {
namespace {

bool token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '-': case '^': case '_': case '.': case '+':
      return true;
    default:
      return false;
  }
}

// "type/subtype" of token characters only; a declared type that a header
// cannot carry as it is becomes the neutral one.
std::string safe_type(std::string_view t) {
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  auto slash = t.find('/');
  bool ok = slash != std::string_view::npos && slash > 0 && slash + 1 < t.size() && t.size() <= 127;
  for (std::size_t i = 0; ok && i < t.size(); ++i) ok = i == slash || token_char(static_cast<unsigned char>(t[i]));
  return ok ? std::string(t) : std::string("application/octet-stream");
}

// The file name for the plain filename parameter: no quotes, backslashes
// or control characters (a sender-chosen CR LF would split the header),
// and bytes outside ASCII as "_"; the full name travels in filename*.
std::string ascii_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') continue;
    out += c >= 0x80 ? '_' : char(c);
  }
  return out.empty() ? std::string("attachment") : out;
}

std::string clean_utf8_name(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') continue;
    out += char(c);
  }
  return out;
}

}  // namespace

gateway::http::Response attachment_response(std::string_view name, std::string_view content_type, std::string bytes) {
  gateway::http::Response r;
  r.status = 200;
  r.body = std::move(bytes);
  r.headers.emplace_back("Content-Type", safe_type(content_type));
  std::string disposition = "attachment; filename=\"" + ascii_name(name) + "\"";
  std::string full = clean_utf8_name(name);
  bool ascii = true;
  for (unsigned char c : full) ascii = ascii && c < 0x80;
  if (!ascii) disposition += "; filename*=UTF-8''" + core::pct_encode(full);
  r.headers.emplace_back("Content-Disposition", std::move(disposition));
  r.headers.emplace_back("Cache-Control", "no-store");
  // Opened as a page (an SVG or HTML attachment), it runs nothing and
  // reaches nothing in the gateway's origin.
  r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace mail
