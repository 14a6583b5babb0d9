#include "shell/url.h"

#include <cctype>

#include "base/ascii.h"

namespace shell {
namespace {

bool scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0])))
    return std::nullopt;
  Url url;
  for (char c : text.substr(0, colon)) {
    if (!scheme_char(c)) return std::nullopt;
    url.scheme += base::ascii_lower(c);
  }
  std::string_view after = text.substr(colon + 1);
  if (after.substr(0, 2) != "//") {
    // http and https always name a host; "http:foo" is no address.
    if (url.scheme == "http" || url.scheme == "https") return std::nullopt;
    url.rest = std::string(after);
    return url;
  }
  after.remove_prefix(2);
  const auto end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  url.rest = end == std::string_view::npos ? "" : std::string(after.substr(end));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view tail = host.substr(close + 1);
    if (!tail.empty() && tail[0] != ':') return std::nullopt;
    host = host.substr(0, close + 1);
  } else if (const auto pc = host.rfind(':'); pc != std::string_view::npos) {
    for (char c : host.substr(pc + 1))
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    host = host.substr(0, pc);
  }
  if (host.empty() && (url.scheme == "http" || url.scheme == "https")) return std::nullopt;
  for (char c : host) url.host += base::ascii_lower(c);
  return url;
}

}  // namespace shell
