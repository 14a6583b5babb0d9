/*
 * Splits socket address text into host and port and joins the two again, with brackets removed on
 * the way in and restored on the way out.
 */
#include "core/net/address.h"

#include "base/decimal.h"

namespace core::net {

core::Result<HostPort> parse_host_port(std::string_view text) {
  const core::Error bad = core::fail("invalid socket address syntax");
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  // Length is checked apart from value, so a padded port such as "000080" is refused although 80
  // is in range.
  if (port.size() > 5) return bad;
  auto value = base::parse_decimal<std::uint16_t>(port, 65535, base::Sign::none);
  if (!value) return bad;
  HostPort hp;
  hp.port = *value;
  if (!host.empty() && host.front() == '[') {
    // "[]:80" leaves a host of two characters and stops here, with nothing between the brackets.
    if (host.size() < 3 || host.back() != ']') return bad;
    host = host.substr(1, host.size() - 2);
    if (host.find_first_of("[]") != std::string_view::npos) return bad;
    hp.bracketed = true;
  } else if (host.find_first_of(":[]") != std::string_view::npos) {
    return bad;
  }
  // Catches text such as ":80".
  if (host.empty()) return bad;
  hp.host = std::string(host);
  return hp;
}

std::string format_host_port(std::string_view host, std::uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace core::net
