/*
 * Holds the written JSON of the inbox, peers and groups to an exact text, and fixes what their
 * readers accept or refuse. The writers are compared byte for byte, so key order, indentation and
 * escapes cannot change unnoticed. The readers run over a table of inbox texts and a few peer and
 * group texts, with many refusals recognised by a part of their error. A round trip joins both
 * sides: what is written must be read back equal.
 */
#include "messaging/records.h"

#include <gtest/gtest.h>

using namespace messaging;

TEST(Records, InboxEntryWritesAllTenKeysInOrderWithNulls) {
  // The six empty values leave from, to, ts, text, room and group absent, and each still gets its
  // key with null. The entry's undelivered field is also unset here, yet adds no key.
  InboxEntry e{"message", "3.1.1.1", std::string(64, 'a'), "in", {}, {}, {}, {}, {}, {}};
  EXPECT_EQ(inbox_json({e}),
            "[\n  {\n    \"title\": \"message\",\n    \"coord\": \"3.1.1.1\",\n    \"sha256\": \"" +
                std::string(64, 'a') +
                "\",\n    \"kind\": \"in\",\n    \"from\": null,\n    \"to\": null,\n    \"ts\": null,\n"
                "    \"text\": null,\n    \"room\": null,\n    \"group\": null\n  }\n]");
  // An empty list has no line break inside, unlike the indented form above.
  EXPECT_EQ(inbox_json({}), "[]");
}

TEST(Records, LayoutsAndEscapes) {
  EXPECT_EQ(peers_json({}), "{}");
  // Peers are written compactly and sorted by handle: b is given first, but a comes out first. An
  // empty peer address stays an empty string.
  EXPECT_EQ(peers_json({{"b", {"", "k2"}}, {"a", {"1.2.3.4:5", "k1"}}}),
            R"({"a":{"peer":"1.2.3.4:5","pubkey":"k1"},"b":{"peer":"","pubkey":"k2"}})");
  EXPECT_EQ(groups_json({{"g1", "crew", {}}}), "[\n  {\n    \"id\": \"g1\",\n    \"name\": \"crew\",\n    \"members\": []\n  }\n]");
  EXPECT_EQ(groups_json({{"g1", "crew", {"a"}}}),
            "[\n  {\n    \"id\": \"g1\",\n    \"name\": \"crew\",\n    \"members\": [\n      \"a\"\n    ]\n  }\n]");
  // Control characters as \u00xx in lower case; DEL, "/" and non-ASCII raw.
  EXPECT_EQ(peers_json({{"x\x1f/\x7f\xC3\xA9\"\\\n", {"p", "k"}}}),
            "{\"x\\u001f/\x7f\xC3\xA9\\\"\\\\\\n\":{\"peer\":\"p\",\"pubkey\":\"k\"}}");
}

TEST(Records, RoundTrip) {
  // The first entry fills all ten keys, the second leaves five absent, so a null that came back as
  // an empty string or zero would break the comparison.
  Inbox in{{"message", "3.1.1.2", "ab", "sent", "alice", "bob", 17, "hi", "r1", "Team"},
           {"f.bin", "10.1.1.1", "cd", "file", "alice", "bob", {}, {}, {}, {}}};
  auto back = parse_inbox(inbox_json(in));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, in);
  Groups gs{{"0a1b2c3d", "crew", {"a", "b"}}};
  auto g = parse_groups(groups_json(gs));
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(*g, gs);
}

struct ReadCase {
  const char* name;
  const char* text;
  bool ok;
  const char* error_part;  // a part of the error text, when refused
};

class InboxReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(InboxReader, Reads) {
  const ReadCase& c = GetParam();
  auto r = parse_inbox(c.text);
  EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
  // The check above does not end the test, so the error is read only if there is one.
  if (!c.ok && !r.ok()) {
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
  }
}

// An entry may be an object or an array in field order. Seven array elements are enough, with the
// rest absent, while two or eleven are refused. Repeats are refused for known fields only: the
// repeated z inside an unknown key passes.
INSTANTIATE_TEST_SUITE_P(
    Table, InboxReader,
    ::testing::Values(
        ReadCase{"minimal", R"([{"title":"t","coord":"c","sha256":"s"}])", true, ""},
        ReadCase{"unknown key skipped", R"([{"title":"t","coord":"c","sha256":"s","x":{"y":[1,{"z":1,"z":2}]}}])",
                 true, ""},
        ReadCase{"nulls are absent", R"([{"title":"t","coord":"c","sha256":"s","ts":null,"from":null}])", true, ""},
        ReadCase{"trailing white space", "[]\n \t\r", true, ""},
        ReadCase{"array form", R"([["t","c","s","in",null,"bob",5]])", true, ""},
        ReadCase{"missing sha256", R"([{"title":"t","coord":"c"}])", false, "missing field `sha256`"},
        ReadCase{"repeated field", R"([{"title":"t","title":"u","coord":"c","sha256":"s"}])", false,
                 "duplicate field `title`"},
        ReadCase{"negative ts", R"([{"title":"t","coord":"c","sha256":"s","ts":-1}])", false, "u64"},
        ReadCase{"fraction ts", R"([{"title":"t","coord":"c","sha256":"s","ts":1.5}])", false, "u64"},
        ReadCase{"null kind", R"([{"title":"t","coord":"c","sha256":"s","kind":null}])", false, "a string"},
        ReadCase{"entry not a record", R"([5])", false, "struct InboxEntry"},
        ReadCase{"short array form", R"([["t","c"]])", false, "struct InboxEntry with 10 elements"},
        ReadCase{"long array form", R"([["t","c","s","k",null,null,null,null,null,null,null]])", false,
                 "struct InboxEntry with 10 elements"},
        ReadCase{"other text after", "[] x", false, "parse error"},
        ReadCase{"not an array", R"({})", false, "expected a sequence"}),
    [](const auto& info) {
      // GoogleTest takes only letters, digits and underscores here, so "null kind" becomes
      // null_kind. Names must still differ after this change.
      std::string n = info.param.name;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(Records, InboxDefaults) {
  auto r = parse_inbox(R"([{"title":"t","coord":"c","sha256":"s"}])");
  ASSERT_TRUE(r.ok());
  // A missing kind reads as an empty string, although a null kind is refused.
  EXPECT_EQ((*r)[0].kind, "");
  EXPECT_FALSE((*r)[0].from || (*r)[0].to || (*r)[0].ts || (*r)[0].text || (*r)[0].room || (*r)[0].group);
}

TEST(Records, PeersKeepTheLaterBindingOfARepeatedHandle) {
  auto r = parse_peers(R"({"a":{"peer":"1","pubkey":"k1"},"a":{"peer":"2","pubkey":"k2"}})");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ(r->at("a").peer, "2");
  EXPECT_EQ(peers_json(*r), R"({"a":{"peer":"2","pubkey":"k2"}})");
  EXPECT_FALSE(parse_peers("[]").ok());
  EXPECT_NE(parse_peers("[]").error().find("a map"), std::string::npos);
  EXPECT_FALSE(parse_peers(R"({"a":{"peer":"1"}})").ok());
  // A repeated handle is allowed, but a repeated field inside one binding is not.
  EXPECT_FALSE(parse_peers(R"({"a":{"peer":"1","peer":"2","pubkey":"k"}})").ok());
}

TEST(Records, GroupsNeedEveryField) {
  EXPECT_FALSE(parse_groups(R"([{"id":"g","name":"n"}])").ok());
  EXPECT_FALSE(parse_groups(R"([{"id":"g","name":"n","members":["a",1]}])").ok());
  // Groups can be read in array form too, and an empty member list counts as present.
  EXPECT_TRUE(parse_groups(R"([["g","n",[]]])").ok());
}
