// Whether an IP address is one a request on an outsider's behalf (a
// picture URL in a message, a configured web service) may reach: a
// globally routed unicast address, not this machine, the LAN, link-local,
// shared, documentation, multicast or reserved space.
//
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core::http {

struct Ip {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};  // an IPv4 address uses the first 4

  // A numeric address: dotted IPv4 ("192.0.2.1") or IPv6, brackets and a
  // zone ("%eth0") allowed. Nothing for a name or any other text.
  static std::optional<Ip> parse(std::string_view text);
  std::string text() const;  // IPv6 without brackets
};

enum class Reach {
  public_net,  // may be reached
  loopback,    // 127.0.0.0/8, ::1 and their IPv4-mapped forms
  local,       // private, link-local, shared, unspecified
  special,     // documentation, benchmarking, multicast, reserved
};

Reach reach_of(const Ip& ip);

}  // namespace core::http
