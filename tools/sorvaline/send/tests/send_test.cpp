/*
 * Tests address parsing, the text helpers, the connection plan and send itself, mostly as tables
 * of input and expected result. The plan is checked through detail::plan, which needs no network,
 * while the send tests end before a connection or at a local port that is expected not to answer.
 * Many error texts are compared in full, so rewording one in the library means changing it here
 * too. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "../src/smtp.h"
#include "sorvaline/send/address.h"
#include "sorvaline/send/send.h"
#include "sorvaline/send/text.h"

using namespace sorvaline::send;

namespace {

TEST(Mailbox, Table) {
  struct Case {
    std::string text, name, address, error;
  } cases[] = {
      {"ann@example.org", "", "ann@example.org", ""},
      {"Ann Lee <ann@example.org>", "Ann Lee", "ann@example.org", ""},
      {"\"Lee, Ann\" <ann@example.org>", "Lee, Ann", "ann@example.org", ""},
      {"<ann@example.org>", "", "ann@example.org", ""},
      {"Jürgen <jürgen@bücher.de>", "Jürgen", "jürgen@bücher.de", ""},
      {"first.last+tag@sub.example.org", "", "first.last+tag@sub.example.org", ""},
      {"\"a b\"@example.org", "", "\"a b\"@example.org", ""},
      {"x@[192.0.2.1]", "", "x@[192.0.2.1]", ""},
      {"root@localhost", "", "root@localhost", ""},
      {"no-at-sign", "", "", "missing domain or user"},
      {"@example.org", "", "", "missing domain or user"},
      {"ann@", "", "", "missing domain or user"},
      {"ann..lee@example.org", "", "", "invalid email user"},
      {".ann@example.org", "", "", "invalid email user"},
      {"a@b@example.org", "", "", "invalid email user"},
      {"ann@exa mple.org", "", "", "invalid email domain"},
      {"ann@-example.org", "", "", "invalid email domain"},
      {"ann@example..org", "", "", "invalid email domain"},
      {"ann@[999.1.1.1]", "", "", "invalid email domain"},
      {"Ann <ann@example.org", "", "", "unbalanced angle bracket"},
      {"Ann ann@example.org>", "", "", "unbalanced angle bracket"},
      {"Ann <ann@example.org> x", "", "", "unbalanced angle bracket"},
      {"A <b> <ann@example.org>", "", "", "unbalanced angle bracket"},
      // Line breaks would end a header or an SMTP command: never accepted.
      {"ann@example.org\r\nRCPT TO:<x@y.z>", "", "", "invalid input"},
      {"Ann\nBcc: x@y.z <ann@example.org>", "", "", "invalid input"},
      {"Ann <ann@example.org\r>", "", "", "invalid input"},
  };
  for (const auto& c : cases) {
    auto m = parse_mailbox(c.text);
    if (c.error.empty()) {
      // ASSERT leaves the test at once, so the fields below are not read from a failed result.
      ASSERT_TRUE(m.ok()) << c.text << ": " << m.error();
      EXPECT_EQ(m->name, c.name) << c.text;
      EXPECT_EQ(m->address, c.address) << c.text;
    } else {
      ASSERT_FALSE(m.ok()) << c.text;
      EXPECT_EQ(m.error(), c.error) << c.text;
    }
  }
}

TEST(Text, DebugQuote) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote(" a\"b\\c\n\r\t"), "\" a\\\"b\\\\c\\n\\r\\t\"");
  EXPECT_EQ(debug_quote(std::string("\x01\x7f", 2)), "\"\\u{1}\\u{7f}\"");
  // UTF-8 text passes through unescaped.
  EXPECT_EQ(debug_quote("grüß"), "\"grüß\"");
}

TEST(Text, HostNamesAndDomains) {
  EXPECT_TRUE(is_host_name("Example.ORG"));
  EXPECT_TRUE(is_host_name("localhost"));
  EXPECT_TRUE(is_host_name("a-b.c1"));
  // An underscore and a closing dot are refused too, although both are seen in DNS names.
  for (const char* bad : {"", ".", "a..b", "-a.b", "a-.b", "a b", "a_b.c", "a.b.", "a/b", "a@b",
                          "+short", "a.b?x=1"}) {
    EXPECT_FALSE(is_host_name(bad)) << bad;
  }
  // A label may hold 63 characters, so 64 is one too many while the whole name is still far below
  // 253.
  EXPECT_FALSE(is_host_name(std::string(64, 'a') + ".org"));

  auto ascii = ascii_domain("Example.ORG");
  ASSERT_TRUE(ascii.ok());
  EXPECT_EQ(*ascii, "Example.ORG");  // case kept as written
  auto idn = ascii_domain("bücher.de");
  ASSERT_TRUE(idn.ok()) << idn.error();
  EXPECT_EQ(*idn, "xn--bcher-kva.de");
  // Pure ASCII input is judged without libidn2, and only its message lists the allowed characters.
  auto bad = ascii_domain("-f/etc/passwd");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "\"-f/etc/passwd\" is not a valid domain name (letters, digits, hyphens and dots "
            "only).");
  // One refusal on each path: the first name is plain ASCII, the second goes through the
  // conversion.
  EXPECT_FALSE(ascii_domain("b@d.example").ok());
  EXPECT_FALSE(ascii_domain("bü cher.de").ok());
}

TEST(Text, Loopback) {
  for (const char* h : {"localhost", "LOCALHOST.", "127.0.0.1", "127.1.2.3", "::1", "[::1]"})
    EXPECT_TRUE(is_loopback_host(h)) << h;
  // The whole text has to match: "127.0.0.1.nip.io" begins like a loopback address but is a name,
  // and inet_pton takes no trailing text.
  for (const char* h : {"localhost.example.org", "128.0.0.1", "10.0.0.1", "::2", "mail.example.org",
                        "127.0.0.1.nip.io", ""})
    EXPECT_FALSE(is_loopback_host(h)) << h;
}

TEST(Plan, SecurityFollowsMode) {
  struct Case {
    std::string host, mode;
    std::string url;
    bool require_tls, credentials;
  } cases[] = {
      {"smtp.example.org", "ssl", "smtps://smtp.example.org:465/localhost", false, true},
      {"smtp.example.org", "starttls", "smtp://smtp.example.org:465/localhost", true, true},
      // Anything but "ssl" and "none", compared exactly, means STARTTLS.
      {"smtp.example.org", "SSL", "smtp://smtp.example.org:465/localhost", true, true},
      {"smtp.example.org", "", "smtp://smtp.example.org:465/localhost", true, true},
      // No TLS: the password only goes to this machine.
      {"smtp.example.org", "none", "smtp://smtp.example.org:465/localhost", false, false},
      {"127.0.0.1", "none", "smtp://127.0.0.1:465/localhost", false, true},
      {"localhost", "none", "smtp://localhost:465/localhost", false, true},
      {"::1", "none", "smtp://[::1]:465/localhost", false, true},
  };
  for (const auto& c : cases) {
    SmtpConfig cfg{c.host, 465, c.mode, "u", "p", false};
    auto p = detail::plan(cfg);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->url, c.url);
    EXPECT_EQ(p->require_tls, c.require_tls) << c.host << " " << c.mode;
    EXPECT_EQ(p->credentials, c.credentials) << c.host << " " << c.mode;
  }
  // TLS would allow a login here, but with user and password both empty there is nothing to log in
  // with.
  SmtpConfig anonymous{"smtp.example.org", 587, "starttls", "", "", false};
  EXPECT_FALSE(detail::plan(anonymous)->credentials);
  // Each of these holds a character that usable_host does not list: @, /, a space or a question
  // mark.
  for (const char* bad : {"user@evil.example", "evil.example/path", "a b", "evil.example?x"}) {
    SmtpConfig cfg{bad, 25, "ssl", "u", "p", false};
    EXPECT_FALSE(detail::plan(cfg).ok()) << bad;
  }
}

// Every failure before the connection, in the order the checks run. The
// port is one nothing listens on, so a check that wrongly passed would show
// up as a connection error instead.
TEST(Send, FailuresBeforeAnyConnection) {
  // Some rows hold several faults to pin down the order. The first has a blank host, a bad sender
  // and a bad recipient, and only the host is reported; the third has two bad recipients, and the
  // earlier one is named.
  struct Case {
    std::string host, from;
    std::optional<std::string> reply;
    std::vector<std::string> to;
    std::vector<Attachment> att;
    std::string error;
  } cases[] = {
      {"  ", "bad", std::nullopt, {"also bad"}, {},
       "no SMTP server configured for this account"},
      {"smtp.invalid", " no-at ", std::nullopt, {"x@y.z"}, {},
       "bad From address \" no-at \": missing domain or user"},
      {"smtp.invalid", "Ann <ann@example.org>", std::nullopt, {"  ok@example.org ", " bad@ ", "x"},
       {}, "bad recipient address \" bad@ \": missing domain or user"},
      {"smtp.invalid", "ann@example.org", std::nullopt, {}, {}, "no recipients"},
      {"smtp.invalid", "ann@example.org", std::string(" re@ "), {"x@y.z"}, {},
       "bad Reply-To address \"re@\": missing domain or user"},
      {"smtp.invalid", "ann@example.org", std::nullopt, {"x@y.z"},
       {{"a.txt", "text/plain", "a"}, {"b.bin", "octetstream", "b"}},
       "bad content type \"octetstream\": missing \"/\" between type and subtype"},
  };
  for (const auto& c : cases) {
    SmtpConfig cfg{c.host, 9, "ssl", "u", "p", false};
    auto r = send(cfg, c.from, c.reply, c.to, "s", "b", c.att);
    ASSERT_FALSE(r.ok());
    // From and recipients are quoted as given, blanks included, but Reply-To after trimming, so "
    // re@ " shows as "re@". An error from build_message comes through without a prefix, as with
    // the bad content type.
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(Send, UnreachableServerNamesHostAndPort) {
  SmtpConfig cfg{"127.0.0.1", 9, "ssl", "u", "p", false};
  // The blank Reply-To has to be ignored for this call to get as far as the connection.
  auto r = send(cfg, "ann@example.org", std::string("   "), {"x@y.z"}, "s", "b", {});
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, because the rest is libcurl's own text.
  EXPECT_EQ(r.error().rfind("smtp 127.0.0.1:9: ", 0), 0u) << r.error();
}

}  // namespace
