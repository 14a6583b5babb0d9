/*
 * Checks how a numeric address is parsed and which kind of network it is said to reach. The tables
 * sit on the edges of the reserved ranges, where a wrong prefix length would show.
 */
#include <gtest/gtest.h>

#include "core/http/public_ip.h"

namespace {

using core::http::Ip;
using core::http::Reach;

TEST(PublicIp, ClassifiesAddressesByWhatTheyReach) {
  struct Case {
    const char* ip;
    Reach want;
  } cases[] = {
      {"93.184.216.34", Reach::public_net},
      {"8.8.8.8", Reach::public_net},
      {"127.0.0.1", Reach::loopback},
      {"127.255.1.2", Reach::loopback},
      {"10.1.2.3", Reach::local},
      {"172.16.0.1", Reach::local},
      {"172.31.255.255", Reach::local},
      {"172.32.0.1", Reach::public_net},
      {"192.168.1.1", Reach::local},
      {"169.254.169.254", Reach::local},
      {"100.64.0.1", Reach::local},
      {"100.128.0.1", Reach::public_net},
      {"0.0.0.0", Reach::local},
      {"192.0.2.5", Reach::special},
      {"198.18.0.1", Reach::special},
      {"224.0.0.1", Reach::special},
      {"255.255.255.255", Reach::special},
      {"2606:2800:220:1::1", Reach::public_net},
      {"::1", Reach::loopback},
      {"[::1]", Reach::loopback},
      {"::", Reach::local},
      {"::ffff:127.0.0.1", Reach::loopback},
      {"::ffff:10.0.0.1", Reach::local},
      {"::ffff:8.8.8.8", Reach::public_net},
      {"64:ff9b::a00:1", Reach::local},
      {"2002:c0a8:0101::1", Reach::local},  // 6to4 of 192.168.1.1
      {"fd00::1", Reach::local},
      {"fe80::1%eth0", Reach::local},
      {"fec0::1", Reach::local},
      {"ff02::1", Reach::special},
      {"2001:db8::1", Reach::special},
      {"2001:0:4136:e378::1", Reach::special},  // Teredo
      {"100::1", Reach::special},
  };
  for (const auto& c : cases) {
    auto ip = Ip::parse(c.ip);
    // Must stop the test on failure, as the next line dereferences the result.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(core::http::reach_of(*ip), c.want) << c.ip;
  }
}

TEST(PublicIp, ParsesOnlyNumericAddresses) {
  for (const char* t : {"", "localhost", "example.test", "1.2.3", "1.2.3.4.5", "[::1", "::g", "01.2.3.4x"}) {
    EXPECT_FALSE(Ip::parse(t)) << t;
  }
  // Brackets are accepted on input but are not part of the text given back.
  EXPECT_EQ(Ip::parse("[2001:db8::1]")->text(), "2001:db8::1");
  EXPECT_EQ(Ip::parse("192.0.2.1")->text(), "192.0.2.1");
}

}  // namespace
