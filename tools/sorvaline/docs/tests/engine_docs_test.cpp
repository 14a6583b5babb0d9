/*
 * Checks how the mail engine's settings documents are read and written, and the helpers beside
 * them. The store tests put a body at a fixed coordinate with put_json, run the reader under test
 * and compare the typed result. Bodies of the wrong shape are stored on purpose: readers must
 * answer them with defaults or fewer entries, while a save must refuse to replace them. The rule,
 * coordinate and seat tests need no store.
 */
#include "sorvaline/engine_docs.h"

#include "sorvaline/mail_plane.h"
#include "sorvaline/pending_deletes.h"
#include "sorvaline/records.h"
#include "store_fixture.h"

namespace {

namespace sync = sorvaline::sync;
using tovucoords::Czyx;
using Headers = std::vector<std::pair<std::string, std::string>>;

class EngineDocs : public StoreFixture {};

// An absent document and a "rules" value that is not an array both read as no rules. Field and
// mode come back in lower case, while pattern and folder keep their blanks and capitals;
// rule_target deals with those when it matches.
TEST_F(EngineDocs, RulesReadDefensively) {
  EXPECT_TRUE(sync::rules(*store).empty());
  put_json(sync::kRulesAt, "{\"rules\":{}}");
  EXPECT_TRUE(sync::rules(*store).empty());
  put_json(sync::kRulesAt,
           "{\"rules\":[{\"id\":\"ab12cd34\",\"field\":\"Subject\",\"mode\":\"EQUALS\","
           "\"pattern\":\" Invoice \",\"folder\":\" Bills\",\"enabled\":\"false\"},"
           "7,{\"enabled\":false,\"field\":\"from\",\"pattern\":\"x\",\"folder\":\"y\"}]}");
  auto r = sync::rules(*store);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].field, "subject");
  EXPECT_EQ(r[0].mode, "equals");
  EXPECT_EQ(r[0].pattern, " Invoice ");
  EXPECT_EQ(r[0].folder, " Bills");
  EXPECT_TRUE(r[0].enabled);  // a string "false" is not a boolean
  // The bare 7 is not dropped: it keeps its place in the list as a rule with an empty field.
  EXPECT_EQ(r[1].field, "");
  EXPECT_TRUE(r[1].enabled);
  EXPECT_FALSE(r[2].enabled);
}

// The moves still to finish on a server: entries added once, dropped one
// by one, and a damaged document or entry read as none.
TEST_F(EngineDocs, PendingDeletesAddDropAndReadDefensively) {
  namespace docs = sorvaline::docs;
  EXPECT_TRUE(docs::pending_deletes(*store).empty());
  const docs::PendingDelete a{"imap.example.org", "ann", "INBOX", 7, 12}, b{"imap.example.org", "ann", "Work", 0, 3};
  ASSERT_TRUE(docs::add_pending_delete(*store, a).ok());
  // Repeating an add must report success, not an error, although nothing new is stored.
  ASSERT_TRUE(docs::add_pending_delete(*store, a).ok());
  ASSERT_TRUE(docs::add_pending_delete(*store, b).ok());
  EXPECT_EQ(docs::pending_deletes(*store), (std::vector<docs::PendingDelete>{a, b}));
  ASSERT_TRUE(docs::drop_pending_delete(*store, a).ok());
  EXPECT_EQ(docs::pending_deletes(*store), (std::vector<docs::PendingDelete>{b}));
  // Only the last entry survives: 7 is no object, and uid 0 drops the second. In the third,
  // uidvalidity -1 reads as 0 and the user, a number, as empty.
  put_json(sync::kPendingDeletesAt,
           "{\"deletes\":[7,{\"host\":\"h\",\"folder\":\"F\",\"uid\":0},{\"host\":\"h\",\"folder\":\"F\","
           "\"uid\":5,\"uidvalidity\":-1,\"user\":3}]}");
  EXPECT_EQ(docs::pending_deletes(*store), (std::vector<docs::PendingDelete>{{"h", "", "F", 0, 5}}));
  put_json(sync::kPendingDeletesAt, "{\"deletes\":{}}");
  EXPECT_TRUE(docs::pending_deletes(*store).empty());
}

// rule_target gives the folder of the first enabled rule that matches, or nullopt. Outer blanks
// are ignored and ASCII letters folded, so " InVoice " equals "  INVOICE " and the folder " Bills"
// comes back as "Bills".
TEST(RuleTarget, Table) {
  auto rule = [](std::string field, std::string mode, std::string pattern, std::string folder,
                 bool enabled = true) {
    return sync::Rule{field, mode, pattern, folder, enabled};
  };
  // With two "to" headers, a rule that looked only at the last one would miss "me@example".
  const Headers to_me = {{"from", "x"}, {"to", "Me@Example.org"}, {"to", "second@x"}};
  struct Case {
    const char* name;
    std::vector<sync::Rule> rules;
    std::string from, subject;
    Headers headers;
    std::optional<std::string> want;
  };
  // A field is not trimmed, so " to" is not "to" and the sender is tested instead, as it is for an
  // empty field. In the fallback case the first three rules drop out for being disabled, for a
  // blank pattern and for a blank folder, which leaves the fourth.
  const Case cases[] = {
      {"equals ignores case and blanks", {rule("subject", "equals", " InVoice ", " Bills")},
       "a@b", "  INVOICE ", {}, "Bills"},
      {"equals refuses more text", {rule("subject", "equals", "invoice", "Bills")}, "a@b",
       "invoice 42", {}, std::nullopt},
      {"contains finds more text", {rule("subject", "contains", "invoice", "Bills")}, "a@b",
       "invoice 42", {}, "Bills"},
      {"leading blank field tests sender", {rule(" to", "contains", "boss", "Boss")},
       "the boss <b@x>", "", to_me, "Boss"},
      {"to rule uses first to header", {rule("to", "contains", "me@example", "Mine")}, "", "",
       to_me, "Mine"},
      {"to rule without to header", {rule("to", "contains", "me", "Mine")}, "me", "me", {},
       std::nullopt},
      {"first match wins",
       {rule("from", "contains", "a", "First"), rule("from", "contains", "a", "Second")}, "a",
       "", {}, "First"},
      {"disabled and blank rules skipped",
       {rule("from", "contains", "a", "Off", false), rule("from", "contains", "  ", "Blank"),
        rule("from", "contains", "a", " "), rule("", "", "a", "Fallback")},
       "a", "", {}, "Fallback"},
      {"only ascii folded", {rule("subject", "contains", "\xc3\x84pfel", "Fruit")}, "",
       "\xc3\xa4pfel", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sync::rule_target(c.rules, c.from, c.subject, c.headers), c.want);
  }
}

// The two numbers fall back separately: a bad value for one leaves the other as read. A body that
// is not a JSON object gives both defaults.
TEST_F(EngineDocs, SpamSettingsDefaultsAndFaults) {
  auto d = sync::spam_settings(*store);
  EXPECT_EQ(d.min, 50u);
  EXPECT_EQ(d.threshold, 0.9);
  struct Case {
    std::string body;
    std::uint32_t min;
    double threshold;
  };
  // A numeric threshold is clamped to 0.5..1.0, so 0.2 gives 0.5 and 7 gives 1.0. A negative or
  // fractional min gives 50, while one above 32 bits keeps its low 32 bits: 4294967297 is 2^32 + 1
  // and gives 1.
  const Case cases[] = {
      {"{\"threshold\":0.2,\"min\":-3}", 50, 0.5},
      {"{\"threshold\":7,\"min\":2.5}", 50, 1.0},
      {"{\"threshold\":\"0.7\",\"min\":4294967297}", 1, 0.9},
      {"{\"threshold\":0.75,\"min\":0}", 0, 0.75},
      {"not json", 50, 0.9},
      {"[1,2]", 50, 0.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    put_json(sync::kSpamSettingsAt, c.body);
    auto s = sync::spam_settings(*store);
    EXPECT_EQ(s.min, c.min);
    EXPECT_EQ(s.threshold, c.threshold);
  }
  // Entries are trimmed and lower-cased on reading; the empty string and the number are left out,
  // and a string in place of the "allowed" array reads as an empty list.
  put_json(sync::kSpamSettingsAt,
           "{\"blocked\":[\"  Bob@Example.ORG \",\"\",12,\"@Spam.Example\"],\"allowed\":\"x\"}");
  auto s = sync::spam_settings(*store);
  EXPECT_EQ(s.blocked, (std::vector<std::string>{"bob@example.org", "@spam.example"}));
  EXPECT_TRUE(s.allowed.empty());
}

TEST_F(EngineDocs, SaveSpamSettingsWritesExactBodyAndHeader) {
  ASSERT_TRUE(sync::save_spam_settings(*store, sync::SpamSettings{}).ok());
  auto rec = store->get_record(sync::kSpamSettingsAt);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(atrest::to_string(rec->second), "{\"allowed\":[],\"blocked\":[],\"min\":50,\"threshold\":0.9}");
  EXPECT_EQ(rec->first.title, "spam settings");
  EXPECT_EQ(rec->first.doc_type, "mail-spam-settings");
  EXPECT_EQ(rec->first.size_bytes, rec->second.size());
  EXPECT_FALSE(rec->first.written_at.has_value());

  sync::SpamSettings s;
  s.min = 7;
  s.threshold = 1.0;
  // Saving writes entries as given, since lower-casing belongs to the reader, so the capitals must
  // reach the document.
  s.blocked = {"Keep As Is"};
  s.allowed = {"a@b", "c@d"};
  ASSERT_TRUE(sync::save_spam_settings(*store, s).ok());
  EXPECT_EQ(atrest::to_string(store->get_record(sync::kSpamSettingsAt)->second),
            "{\"allowed\":[\"a@b\",\"c@d\"],\"blocked\":[\"Keep As Is\"],\"min\":7,\"threshold\":1.0}");
}

// A save replaces the whole document, so one that cannot be read must stop it; otherwise the
// blocked senders in it would be lost to the new settings.
TEST_F(EngineDocs, SaveSpamSettingsKeepsADocumentItCannotRead) {
  put_json(sync::kSpamSettingsAt, "{\"blocked\":[\"x@y\"]}");
  reopen(key_b());  // a wrong key: the document is there but does not open
  auto st = sync::save_spam_settings(*store, sync::SpamSettings{});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "save spam settings: the document at 70.0.0.8 could not be read (corrupt: the sealed body at "
            "70.0.0.8 does not open: it is damaged, or sealed under another key); it was left untouched");
  reopen(key_a());
  EXPECT_EQ(sync::spam_settings(*store).blocked, std::vector<std::string>{"x@y"});

  // This body opens but does not parse. The raw text is compared, since spam_settings would only
  // show defaults for it.
  put_json(sync::kSpamSettingsAt, "{broken");
  EXPECT_FALSE(sync::save_spam_settings(*store, sync::SpamSettings{}).ok());
  EXPECT_EQ(atrest::to_string(store->get_record(sync::kSpamSettingsAt)->second), "{broken");
}

// Zero is a real uid here, not a missing one, whereas strings, negative numbers and fractions give
// none.
TEST_F(EngineDocs, RecordUid) {
  const Czyx at{70, 1, 1, 1};
  struct Case { std::string body; std::optional<std::uint32_t> want; };
  const Case cases[] = {
      {"{\"uid\":0}", 0u},
      {"{\"uid\":4294967298}", 2u},
      {"{\"uid\":\"17\"}", std::nullopt},
      {"{\"uid\":-1}", std::nullopt},
      {"{\"uid\":1.5}", std::nullopt},
      {"{}", std::nullopt},
      {"garbage", std::nullopt},
  };
  // Has to come before the loop, while nothing is stored at this coordinate.
  EXPECT_EQ(sync::record_uid(*store, at), std::nullopt);
  for (const auto& c : cases) {
    put_json(at, c.body);
    EXPECT_EQ(sync::record_uid(*store, at), c.want) << c.body;
  }
}

TEST(ParseCoord, Table) {
  struct Case { std::string in; std::optional<Czyx> ok; std::string err; };
  const Case cases[] = {
      {"70.0.0.1", Czyx{70, 0, 0, 1}, ""},
      {"+70.000.0.09", Czyx{70, 0, 0, 9}, ""},
      {"255.255.255.255", Czyx{255, 255, 255, 255}, ""},
      {"70.0.0", std::nullopt, "\"70.0.0\" is not c.z.y.x"},
      {"70.0.0.0.1", std::nullopt, "\"70.0.0.0.1\" is not c.z.y.x"},
      {"70.0.0.256", std::nullopt, "\"70.0.0.256\": \"256\" is not 0..=255"},
      {"70..0.1", std::nullopt, "\"70..0.1\": \"\" is not 0..=255"},
      {"70.+.0.1", std::nullopt, "\"70.+.0.1\": \"+\" is not 0..=255"},
      {"70.-0.0.1", std::nullopt, "\"70.-0.0.1\": \"-0\" is not 0..=255"},
      {" 70.0.0.1", std::nullopt, "\" 70.0.0.1\": \" 70\" is not 0..=255"},
  };
  for (const auto& c : cases) {
    auto r = sync::parse_coord(c.in);
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, *c.ok);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), c.err);
    }
  }
}

// Accounts are tried in document order, each by exact id or by name ignoring case, so "work" stops
// at the second account and does not get to the third, whose id it is. Port 0 is raised to 1, the
// string "143" gives the default 993, and a missing or empty auth reads as "password".
TEST_F(EngineDocs, LookupAccount) {
  put_json(sync::kAccountsAt,
           "{\"accounts\":["
           "{\"id\":\"Work\",\"name\":\"office\",\"host\":\"imap.a\",\"port\":0},"
           "{\"id\":\"x1\",\"name\":\"WORK\",\"host\":\"imap.b\",\"port\":\"143\",\"auth\":\"\"},"
           "{\"id\":\"work\",\"name\":\"other\",\"port\":99999,\"auth\":\"xoauth2\",\"token\":\"t\"}"
           "]}");
  struct Case { std::string wanted; std::optional<std::string> host; std::uint16_t port; std::string auth; };
  const Case cases[] = {
      {"Work", "imap.a", 1, "password"},      // id, exact
      {"work", "imap.b", 993, "password"},    // name ignoring case comes before a later id
      {"x1", "imap.b", 993, "password"},
      {"OFFICE", "imap.a", 1, "password"},
      {"nobody", std::nullopt, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wanted);
    auto a = sync::lookup_account(*store, c.wanted);
    ASSERT_EQ(a.has_value(), c.host.has_value());
    if (!a) continue;
    EXPECT_EQ(a->host, *c.host);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(a->auth, c.auth);
  }
  // The name still reaches the third account, whose id is hidden by the second's name; its port
  // 99999 is lowered to 65535.
  auto other = sync::lookup_account(*store, "other");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->port, 65535);
  EXPECT_EQ(other->auth, "xoauth2");
  EXPECT_EQ(other->token, "t");
}

// Positions count from 0 and fill x (1..254) before y (1..255): y = n / 254 + 1 and x = n % 254 +
// 1. Position 254 therefore starts row 2, and 64769 is the last seat, 255.254. The next one gives
// nullopt instead of running over into another plane.
TEST(MessageSeat, RunsThroughThePlane) {
  EXPECT_EQ(sync::message_seat(1, 0), (Czyx{70, 1, 1, 1}));
  EXPECT_EQ(sync::message_seat(1, 253), (Czyx{70, 1, 1, 254}));
  EXPECT_EQ(sync::message_seat(1, 254), (Czyx{70, 1, 2, 1}));
  EXPECT_EQ(sync::message_seat(9, 254 * 255 - 1), (Czyx{70, 9, 255, 254}));
  EXPECT_EQ(sync::message_seat(9, 254 * 255), std::nullopt);
}

}  // namespace
