/*
 * Checks parse_host_port against a table of good and bad addresses, then checks that
 * format_host_port writes text the parser reads back. A row without a wanted value must be
 * refused.
 */
#include "core/net/address.h"

#include <gtest/gtest.h>

#include <optional>

namespace core::net {
namespace {

TEST(HostPort, Table) {
  struct Case {
    const char* text;
    std::optional<HostPort> want;
  };
  // The rows pin the edges: port 65535 passes and 65536 does not, 000080 is refused although its
  // value fits, and an IPv6 host needs brackets, as ::1:80 could be split in more than one way.
  const Case cases[] = {
      {"127.0.0.1:8080", HostPort{"127.0.0.1", 8080, false}},
      {"[::1]:443", HostPort{"::1", 443, true}},
      {"[fe80::1%lo]:1", HostPort{"fe80::1%lo", 1, true}},
      {"mail.example.org:993", HostPort{"mail.example.org", 993, false}},
      {"localhost:0", HostPort{"localhost", 0, false}},
      {"host:65535", HostPort{"host", 65535, false}},
      {"host:65536", std::nullopt},
      {"host:", std::nullopt},
      {":80", std::nullopt},
      {"host", std::nullopt},
      {"host:8a", std::nullopt},
      {"host:+80", std::nullopt},
      {"host:000080", std::nullopt},
      {"::1:80", std::nullopt},
      {"[]:80", std::nullopt},
      {"[::1:80", std::nullopt},
      {"[[::1]]:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_host_port(c.text);
    // Stops the test on a mismatch, because the lines below read either the value or the error.
    ASSERT_EQ(got.ok(), c.want.has_value()) << c.text;
    if (!got.ok()) {
      EXPECT_EQ(got.error(), "invalid socket address syntax");
      continue;
    }
    EXPECT_EQ(got->host, c.want->host) << c.text;
    EXPECT_EQ(got->port, c.want->port) << c.text;
    EXPECT_EQ(got->bracketed, c.want->bracketed) << c.text;
  }
}

TEST(HostPort, FormatRoundTrips) {
  EXPECT_EQ(format_host_port("::1", 80), "[::1]:80");
  EXPECT_EQ(format_host_port("127.0.0.1", 80), "127.0.0.1:80");
  auto back = parse_host_port(format_host_port("::1", 80));
  ASSERT_TRUE(back.ok());
  // The brackets belong to the text form only; the host comes back without them.
  EXPECT_EQ(back->host, "::1");
}

}  // namespace
}  // namespace core::net
