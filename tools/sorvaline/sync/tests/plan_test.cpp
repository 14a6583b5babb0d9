// Folder plan, flag texts, and the small pure helpers of the sync.
#include <gtest/gtest.h>

#include "sorvaline/sync/account_sync.h"
#include "sorvaline/sync/folder_plan.h"
#include "sorvaline/sync/session.h"

namespace sv = sorvaline::sync;

namespace {

TEST(SyncTexts, FlagAndAttributeTexts) {
  struct Case {
    std::string in, flag, attr;
  };
  // Known names lose their backslash, and the rest are wrapped in Custom("...") with quotes and
  // backslashes escaped. The two functions know different names: \Seen and \* count only as flags,
  // \Noselect only as an attribute. Flags match by exact case, so \seen stays custom.
  const Case cases[] = {
      {"\\Seen", "Seen", "Custom(\"\\\\Seen\")"},
      {"\\*", "MayCreate", "Custom(\"\\\\*\")"},
      {"$Forwarded", "Custom(\"$Forwarded\")", "Custom(\"$Forwarded\")"},
      {"\\seen", "Custom(\"\\\\seen\")", "Custom(\"\\\\seen\")"},
      {"\\Noselect", "Custom(\"\\\\Noselect\")", "NoSelect"},
      {"\\HasNoChildren", "Custom(\"\\\\HasNoChildren\")", "Custom(\"\\\\HasNoChildren\")"},
      {"a\"b", "Custom(\"a\\\"b\")", "Custom(\"a\\\"b\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sv::flag_text(c.in), c.flag) << c.in;
    EXPECT_EQ(sv::attr_text(c.in), c.attr) << c.in;
  }
}

TEST(SyncTexts, ShortDurations) {
  using namespace std::chrono;
  // The largest unit that gives at least 1 is used, without trailing zeros: 1500ms reads 1.5s,
  // while 250ms stays as it is.
  EXPECT_EQ(sv::short_duration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(sv::short_duration(milliseconds(250)), "250ms");
  EXPECT_EQ(sv::short_duration(microseconds(1234)), "1.234ms");
  EXPECT_EQ(sv::short_duration(nanoseconds(12000)), "12\u00b5s");
  EXPECT_EQ(sv::short_duration(nanoseconds(7)), "7ns");
}

TEST(SyncTexts, TrustedProviders) {
  struct Case {
    const char* host;
    bool trusted;
  };
  // Spaces and letter case are ignored. notgmail.com shows that merely ending in a known name is
  // not enough.
  const Case cases[] = {{" IMAP.GMAIL.COM ", true}, {"gmail.com", true}, {"outlook.office365.com", true},
                        {"notgmail.com", false},    {"", false},         {"mail.example.org", false}};
  for (const auto& c : cases) EXPECT_EQ(sv::trusts_server_filters(c.host), c.trusted) << c.host;
}

TEST(SyncTexts, Xoauth2Answer) {
  sv::XOAuth2Authenticator a{"u@example.org", "tok"};
  // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
  // and the "a" of auth is one.
  EXPECT_EQ(a.initial_response(), std::string("user=u@example.org\x01" "auth=Bearer tok\x01\x01"));
}

TEST(SyncTexts, StartTlsForPort143) {
  EXPECT_TRUE(sv::server("h", 143, "u", "p", true, false).starttls);
  EXPECT_FALSE(sv::server("h", 993, "u", "p", true, false).starttls);
}

}  // namespace
