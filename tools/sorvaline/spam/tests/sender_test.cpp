/*
 * Checks how a sender is read from a From line, matched against list entries and banned, and what
 * the mail headers say about a message. Matching and banning work on the bare lower-case address,
 * so display names and letter case make no difference. The ban list lives in a Model, which each
 * ban test creates afresh and then changes step by step, so the order of its calls matters. The
 * header checks need no model and look at a header list alone.
 */
#include <gtest/gtest.h>

#include "sorvaline/spam/model.h"
#include "sorvaline/spam/sender.h"

namespace sorvaline::spam {
namespace {

TEST(Sender, Addr) {
  struct Case {
    const char* from;
    const char* want;
  } cases[] = {
      {"Ann Example <Ann@Example.ORG>", "ann@example.org"},
      {"  <a@b.c> (the office)  ", "a@b.c"},
      {"\"Ann\" ann@ex.org", "ann@ex.org"},
      {"a@one.example, b@two.example", "a@one.example"},
      {"x@y.example;z@w.example", "x@y.example"},
      {"<>", ""},
      {"lonely", ""},
      {"", ""},
      {"ann@ex.org <not an address>", "ann@ex.org"},
      {"'Bob@Ex.org' <bob>", "bob@ex.org"},
      {"Name <\u00a0c@d.example\u00a0>", "c@d.example"},
      {"> a@b.c <", "a@b.c"},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_addr(c.from), c.want) << c.from;
}

// A domain entry covers itself and its subdomains, but only at a dot: mail.example.org matches
// example.org, badexample.org doesn't. Leading @ and dot characters are ignored in any number. An
// entry with nothing left after that must match nobody, because an empty suffix would fit every
// sender.
TEST(Sender, Match) {
  struct Case {
    const char* from;
    const char* entry;
    bool want;
  } cases[] = {
      {"Ann <ann@example.org>", "ann@example.org", true},
      {"Ann <ann@example.org>", "ANN@Example.org ", true},
      {"Ann <ann@example.org>", "bob@example.org", false},
      {"Ann <ann@example.org>", "example.org", true},
      {"Ann <ann@example.org>", "@example.org", true},
      {"Ann <ann@example.org>", ".example.org", true},
      {"Ann <ann@mail.example.org>", "example.org", true},
      {"Ann <ann@mail.example.org>", "@@example.org", true},
      {"Ann <ann@badexample.org>", "example.org", false},
      {"Ann <ann@example.org.evil>", "example.org", false},
      {"ann@example.org", "example.org", true},
      {"  ANN@Example.org  ", "ann@example.org", true},
      {"Ann <ann@example.org", "example.org", true},
      {"Ann <ann@example.org>", "   ", false},
      {"Ann <ann@example.org>", "@", false},
      {"Ann <ann@example.org>", "...", false},
      {"Ann <ann@example.org>", "", false},
      {"no address", "address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_match(c.from, c.entry), c.want) << c.from << " / " << c.entry;
}

TEST(Sender, BanTwiceListsOnce) {
  Model m;
  EXPECT_FALSE(sender_banned(m, "Spam <Spam@Junk.example>"));
  EXPECT_TRUE(ban_sender(m, "Spam <Spam@Junk.example>"));
  // False means the list did not change, either because the address is already there under another
  // spelling or, as in the next call, because there is no address to add.
  EXPECT_FALSE(ban_sender(m, "spam@junk.example"));
  EXPECT_FALSE(ban_sender(m, "no address here"));
  ASSERT_EQ(m.junk_senders, std::vector<std::string>{"spam@junk.example"});
  EXPECT_TRUE(sender_banned(m, "Other Name <SPAM@junk.example>"));
  EXPECT_FALSE(sender_banned(m, ""));
}

TEST(Sender, BanKeepsTheNewest400) {
  Model m;
  // The 401st ban must succeed too: a full list makes room instead of refusing.
  for (int i = 0; i < 401; ++i) ASSERT_TRUE(ban_sender(m, "s" + std::to_string(i) + "@x.example"));
  ASSERT_EQ(m.junk_senders.size(), 400u);
  // s0 to s400 are 401 addresses for 400 places, so the oldest, s0, is dropped and s1 moves to the
  // front. A dropped sender counts as not banned again.
  EXPECT_EQ(m.junk_senders.front(), "s1@x.example");
  EXPECT_EQ(m.junk_senders.back(), "s400@x.example");
  EXPECT_FALSE(sender_banned(m, "s0@x.example"));
  EXPECT_TRUE(sender_banned(m, "s1@x.example"));
}

// The spam flag wins over failed authentication wherever it stands in the header list. A negative
// flag is no verdict and lets later rules decide. Blanks around the flag are ignored, but a
// leading blank spoils the status header. The SCL number counts from 5 upwards; one plus sign is
// accepted, while "+-5", trailing letters and an overflowing number give nothing.
TEST(Sender, HeaderVerdict) {
  using H = std::vector<Header>;
  struct Case {
    const char* name;
    H headers;
    std::optional<Verdict> want;
  } cases[] = {
      {"none", {}, std::nullopt},
      {"flag yes", {{"X-Spam-Flag", " YES "}}, Verdict{1.0, "server"}},
      {"flag no", {{"x-spam-flag", "no"}}, std::nullopt},
      {"only the first flag counts", {{"x-spam-flag", "no"}, {"x-spam-flag", "yes"}}, std::nullopt},
      {"status yes", {{"X-Spam-Status", "Yes, score=7.1"}}, Verdict{0.95, "server"}},
      {"status with a leading blank", {{"x-spam-status", " Yes, score=7.1"}}, std::nullopt},
      {"status no", {{"x-spam-status", "No, score=0.1"}}, std::nullopt},
      {"scl 5", {{"X-MS-Exchange-Organization-SCL", "5"}}, Verdict{0.95, "server"}},
      {"scl +9", {{"x-ms-exchange-organization-scl", " +9 "}}, Verdict{0.95, "server"}},
      {"scl 4", {{"x-ms-exchange-organization-scl", "4"}}, std::nullopt},
      {"scl -3", {{"x-ms-exchange-organization-scl", "-3"}}, std::nullopt},
      {"scl empty", {{"x-ms-exchange-organization-scl", ""}}, std::nullopt},
      {"scl too large", {{"x-ms-exchange-organization-scl", "99999999999999999999"}}, std::nullopt},
      {"scl not a number", {{"x-ms-exchange-organization-scl", "5x"}}, std::nullopt},
      {"scl +-5", {{"x-ms-exchange-organization-scl", "+-5"}}, std::nullopt},
      {"auth fail", {{"Authentication-Results", "mx; SPF=FAIL"}}, Verdict{0.6, "auth"}},
      {"dkim fail beside spf pass", {{"authentication-results", "mx; spf=pass; dkim=fail"}}, Verdict{0.6, "auth"}},
      {"dmarc fail", {{"authentication-results", "dmarc=fail"}}, Verdict{0.6, "auth"}},
      {"auth pass", {{"authentication-results", "spf=pass"}}, std::nullopt},
      {"a failing rule falls through", {{"x-spam-flag", "no"}, {"x-spam-status", "yes"}}, Verdict{0.95, "server"}},
      {"flag before auth", {{"authentication-results", "spf=fail"}, {"x-spam-flag", "yes"}}, Verdict{1.0, "server"}},
  };
  for (const auto& c : cases) EXPECT_EQ(header_verdict(c.headers), c.want) << c.name;
}

// One pass in any results header is enough, even beside a failure: "spf=pass; dkim=fail" is true
// here although header_verdict still reports 0.6 for it. For Received-SPF only the first header
// counts, so a fail followed by a pass stays false.
TEST(Sender, AuthPass) {
  using H = std::vector<Header>;
  struct Case {
    const char* name;
    H headers;
    bool want;
  } cases[] = {
      {"none", {}, false},
      {"spf pass beside dkim fail", {{"authentication-results", "mx; spf=pass; dkim=fail"}}, true},
      {"pass in a later results header", {{"authentication-results", "spf=none"}, {"Authentication-Results", "DKIM=Pass"}}, true},
      {"dmarc pass", {{"authentication-results", "dmarc=pass"}}, true},
      {"all fail", {{"authentication-results", "spf=fail dkim=fail"}}, false},
      {"received-spf pass", {{"Received-SPF", "  Pass (mx: domain of x)"}}, true},
      {"received-spf fail then pass", {{"received-spf", "fail"}, {"received-spf", "pass"}}, false},
      {"received-spf softfail", {{"received-spf", "softfail"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(auth_pass(c.headers), c.want) << c.name;
}

}  // namespace
}  // namespace sorvaline::spam
