// The one host:port parser: "1.2.3.4:80", "[::1]:80", "name.example:80".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core::net {

struct HostPort {
  std::string host;  // without brackets
  std::uint16_t port = 0;
  bool bracketed = false;  // written as "[...]" (an IPv6 literal)
};

// Splits at the last ':'; the port is 1 to 5 decimal digits up to 65535,
// the host non-empty, and a bracketed host holds no further brackets. An
// unbracketed host with a ':' (a bare IPv6 literal) is refused, since its
// port cannot be told apart. Fails with "invalid socket address syntax".
core::Result<HostPort> parse_host_port(std::string_view text);

// "host:port", with brackets around a host that holds a ':'.
std::string format_host_port(std::string_view host, std::uint16_t port);

}  // namespace core::net
