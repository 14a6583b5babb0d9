/*
 * Checks how the origin of a stored mail message becomes a comparable value and goes back into a
 * record. Host names are brought to one form, JSON bodies are read into an optional SourceFolder,
 * two such values are compared, and one is written into a body and read again. The tests share no
 * state and need neither a server nor a store.
 */
#include "sorvaline/sync/source.h"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using sorvaline::sync::SourceFolder;

TEST(Source, HostFormAndKeys) {
  EXPECT_EQ(sorvaline::sync::normal_host("IMAP.Example.COM."), "imap.example.com");
  EXPECT_EQ(sorvaline::sync::normal_host("127.0.0.1"), "127.0.0.1");
  // A user with an at sign cannot pose as another user at another host.
  EXPECT_NE((SourceFolder{"c", "a@b", "INBOX", {}}.key()), (SourceFolder{"b@c", "a", "INBOX", {}}.key()));
}

TEST(Source, ReadFromARecord) {
  struct Case {
    const char* body;
    bool has;
    // Compared only when a source comes back. A validity of -1 must leave this empty without
    // rejecting the record.
    std::optional<uint32_t> validity;
  } cases[] = {
      {R"({"src_host":"Mail.Example.org","src_user":"ann","src_folder":"INBOX","src_uidvalidity":7,"uid":3})", true, 7},
      {R"({"src_host":"h","src_user":"ann","src_folder":"INBOX"})", true, std::nullopt},
      {R"({"src_host":"h","src_user":"ann","src_folder":"INBOX","src_uidvalidity":-1})", true, std::nullopt},
      // Local records: no server named.
      {R"({"uid":14,"subject":"imported"})", false, std::nullopt},
      {R"({"src_account":"a1","src_folder":"INBOX","uid":14})", false, std::nullopt},
      {R"({"src_host":5,"src_user":"ann","src_folder":"INBOX"})", false, std::nullopt},
      {R"([1,2])", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = sorvaline::sync::source_of(json::parse(c.body));
    ASSERT_EQ(s.has_value(), c.has) << c.body;
    if (s) {
      EXPECT_EQ(s->uidvalidity, c.validity) << c.body;
    }
  }
  // The loop checks presence and validity only, so the first row is parsed again for its host; it
  // must stay first.
  auto s = sorvaline::sync::source_of(json::parse(cases[0].body));
  EXPECT_EQ(s->host, "mail.example.org");
}

TEST(Source, MatchingRules) {
  SourceFolder a{"h", "ann", "INBOX", 7};
  EXPECT_TRUE(a.same_uids(SourceFolder{"h", "ann", "INBOX", 7}));
  // An unknown UIDVALIDITY matches a known one, but 7 against 8 does not.
  EXPECT_TRUE(a.same_uids(SourceFolder{"h", "ann", "INBOX", std::nullopt}));
  EXPECT_FALSE(a.same_uids(SourceFolder{"h", "ann", "INBOX", 8}));
  // same_folder ignores UIDVALIDITY; the three refusals below each change one other field.
  EXPECT_TRUE(a.same_folder(SourceFolder{"h", "ann", "INBOX", 8}));
  EXPECT_FALSE(a.same_folder(SourceFolder{"h", "bob", "INBOX", 7}));
  EXPECT_FALSE(a.same_folder(SourceFolder{"h2", "ann", "INBOX", 7}));
  EXPECT_FALSE(a.same_folder(SourceFolder{"h", "ann", "Archive", 7}));
}

TEST(Source, WrittenKeysReadBack) {
  json body = {{"uid", 1}};
  sorvaline::sync::put_source(body, SourceFolder{"h", "ann", "Lists/x", 9}, "acct");
  // nlohmann::json sorts object keys by default, so this text does not depend on the order of
  // writing.
  EXPECT_EQ(body.dump(), R"({"src_account":"acct","src_folder":"Lists/x","src_host":"h","src_uidvalidity":9,"src_user":"ann","uid":1})");
  auto back = sorvaline::sync::source_of(body);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_uids(SourceFolder{"h", "ann", "Lists/x", 9}));
}

}  // namespace
