/*
 * Turns address text into bytes and sorts those bytes into public and non-public space. IPv4 goes
 * through one table of blocks, and whatever matches none counts as public. IPv6 first unwraps
 * forms that carry an IPv4 address and judges the inner address by the same table, then works
 * through its own ranges, where the order of the tests matters.
 */
#include "core/http/public_ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace core::http {
namespace {

struct Block {
  std::uint8_t b[16];
  int bits;
  Reach reach;
};

bool in(const std::uint8_t* a, const Block& k) {
  int full = k.bits / 8, rest = k.bits % 8;
  if (std::memcmp(a, k.b, static_cast<std::size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[full] & mask) == (k.b[full] & mask);
}

// IPv4 space that is not the public internet (IANA special-purpose registry).
constexpr Block kV4[] = {
    {{0}, 8, Reach::local},                  // "this network"
    {{10}, 8, Reach::local},                 // private
    {{100, 64}, 10, Reach::local},           // shared (carrier NAT)
    {{127}, 8, Reach::loopback},             //
    {{169, 254}, 16, Reach::local},          // link-local (cloud metadata lives here)
    {{172, 16}, 12, Reach::local},           // private
    {{192, 0, 0}, 24, Reach::special},       // protocol assignments
    {{192, 0, 2}, 24, Reach::special},       // documentation
    {{192, 88, 99}, 24, Reach::special},     // 6to4 relay anycast
    {{192, 168}, 16, Reach::local},          // private
    {{198, 18}, 15, Reach::special},         // benchmarking
    {{198, 51, 100}, 24, Reach::special},    // documentation
    {{203, 0, 113}, 24, Reach::special},     // documentation
    {{224}, 4, Reach::special},              // multicast
    {{240}, 4, Reach::special},              // reserved and broadcast
};

// The blocks do not overlap, so their order in the table does not affect the result.
Reach reach_v4(const std::uint8_t* a) {
  for (const auto& k : kV4)
    if (in(a, k)) return k.reach;
  return Reach::public_net;
}

}  // namespace

std::optional<Ip> Ip::parse(std::string_view text) {
  // Brackets go before the zone: "[fe80::1%eth0]" becomes "fe80::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (auto pct = text.find('%'); pct != std::string_view::npos) text = text.substr(0, pct);
  if (text.empty() || text.size() > 45) return std::nullopt;
  std::string s(text);
  Ip ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

std::string Ip::text() const {
  char out[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

Reach reach_of(const Ip& ip) {
  const std::uint8_t* a = ip.bytes.data();
  if (!ip.v6) return reach_v4(a);
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  // Forms that carry an IPv4 address reach what that address reaches.
  if (std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0) return reach_v4(a + 12);
  if (a[0] == 0x20 && a[1] == 0x02) return reach_v4(a + 2);  // 6to4
  static constexpr std::uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(a, kLoop, 16) == 0) return Reach::loopback;
  if ((a[0] & 0xFE) == 0xFC) return Reach::local;                    // unique local fc00::/7
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return Reach::local;    // link-local fe80::/10
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0xC0) return Reach::local;    // site-local fec0::/10
  // A zero first byte takes in the unspecified address "::", while multicast ff00::/8 falls to
  // special.
  if ((a[0] & 0xE0) != 0x20) return a[0] == 0 ? Reach::local : Reach::special;  // outside 2000::/3
  // The /23 covers 2001:0000 to 2001:01ff; 2001:0db8 lies outside it and needs its own row.
  constexpr Block kV6[] = {
      {{0x20, 0x01, 0x00, 0x00}, 23, Reach::special},  // IETF protocol space, Teredo included
      {{0x20, 0x01, 0x0D, 0xB8}, 32, Reach::special},  // documentation
      {{0x3F, 0xFF}, 20, Reach::special},              // documentation
  };
  for (const auto& k : kV6)
    if (in(a, k)) return k.reach;
  return Reach::public_net;
}

}  // namespace core::http
