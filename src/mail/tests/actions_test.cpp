// Message actions, filing rules and the address book over a real sealed
// store: what each writes, what each refuses, and that a refusal leaves
// the store as it was.
#include <gtest/gtest.h>

#include "mail/actions.h"
#include "mail/addressbook.h"
#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/predicates.h"
#include "mail/rules.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/spam/store.h"
#include "store_fixture.h"

namespace {

using mail::json;
using tovucoords::Czyx;

// Gives the tests a store with one account and three folders. In the message coordinates used
// below, the second number is the folder's index in that table, so {70, 3, 1, 1} lies in Archive.
class Actions : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // 1 INBOX and 2 Projects of account "work" on imap.example.org as
    // ann, 3 a local Archive.
    put(mail::kAccountsDoc.at, json::parse(R"({"accounts":[{"id":"work","host":"IMAP.example.org.","user":"ann",
        "pass":"pw"}]})"));
    put(mail::kFolderDoc.at, json::parse(R"([{"index":1,"name":"INBOX","account":"work","attrs":[]},
        {"index":2,"name":"Projects","account":"work","attrs":[]},
        {"index":3,"name":"Archive","attrs":["Local"]}])"));
  }
  // The "<absent>" marker lets a test compare a missing record like any other text.
  std::string body(const Czyx& at) {
    auto r = store->get_record(at);
    return r ? atrest::to_string(r->second) : std::string("<absent>");
  }
  // Exceptions are off, so a body that is not JSON gives a discarded value and the test fails on
  // its own check instead of throwing.
  json doc(const Czyx& at) { return json::parse(body(at), nullptr, false); }
  void put(const Czyx& at, const json& j) { put_json(at, j.dump()); }
  // A message of a server folder, with its source keys.
  json server_msg(const std::string& folder, int uid, const std::string& from = "Ann <ann@x.org>") {
    // The src_ keys tie the record to one message on the server. The host is in lower case without
    // a final dot, unlike the account's spelling, so code that pairs the two must normalise them.
    return json{{"uid", uid},           {"from", from},        {"subject", "s" + std::to_string(uid)},
                {"text", "hello"},      {"flags", json::array()}, {"src_host", "imap.example.org"},
                {"src_user", "ann"},    {"src_folder", folder}, {"src_uidvalidity", 7}};
  }
  json local_msg(int uid, const std::string& from = "Bob <bob@y.org>") {
    // Without src_ keys the message exists just in the store, which is what the move and junk
    // tests need for their refusals.
    return json{{"uid", uid}, {"from", from}, {"subject", "l"}, {"text", "t"}, {"flags", json::array()}};
  }
};

TEST_F(Actions, ReadStateKeepsOtherFlagsAndKeys) {
  struct Case {
    const char* flags;
    bool seen;
    const char* want;
  };
  // The rows cover adding, removing, no second \Seen when one is there, and null taken as an empty
  // list. The number 7 in the first row is dropped because it is not a string. The fourth row
  // shows that \Seen is found in any letter case and with none or several leading backslashes.
  const Case cases[] = {
      {R"(["\\Flagged", 7])", true, R"(["\\Flagged","\\Seen"])"},
      {R"(["\\Seen", "\\Flagged"])", false, R"(["\\Flagged"])"},
      {R"(["\\Seen"])", true, R"(["\\Seen"])"},
      {R"(["\\\\seen", "SEEN", "\\Answered"])", false, R"(["\\Answered"])"},
      {"null", true, R"(["\\Seen"])"},
  };
  for (const auto& k : cases) {
    json m = local_msg(1);
    m["flags"] = json::parse(k.flags);
    // A key the mail code does not know must survive the rewrite.
    m["extra"] = {{"kept", true}};
    put({70, 3, 1, 1}, m);
    ASSERT_TRUE(mail::set_msg_seen(*store, {70, 3, 1, 1}, k.seen).ok()) << k.flags;
    json got = doc({70, 3, 1, 1});
    EXPECT_EQ(got["flags"].dump(), k.want) << k.flags;
    EXPECT_EQ(got["extra"]["kept"], true);
    // The size kept beside the record has to follow the new body.
    EXPECT_EQ(store->get_record({70, 3, 1, 1})->first.size_bytes, body({70, 3, 1, 1}).size());
  }
  EXPECT_EQ(mail::set_msg_seen(*store, {70, 3, 9, 9}, true).error(), "that message is no longer in the store");
  put_json({70, 3, 1, 2}, "not json");
  // rfind with position 0 tests for a prefix, so the parser's own wording after it may vary.
  EXPECT_EQ(mail::set_msg_seen(*store, {70, 3, 1, 2}, true).error().rfind("message json: ", 0), 0u);
  EXPECT_EQ(body({70, 3, 1, 2}), "not json");
}

TEST_F(Actions, MovesTakeTheNextSeatAndNeverPutLocalMailIntoAServerFolder) {
  // The last coordinate is the seat plus one, so these five messages fill seats 0 to 4.
  for (int x = 1; x <= 5; ++x) put({70, 3, 1, static_cast<std::uint8_t>(x)}, local_msg(x));
  put({70, 1, 1, 1}, server_msg("INBOX", 40));
  // Into a plane holding seats 0 to 4: seat 5.
  auto moved = mail::move_message(*store, {70, 1, 1, 1}, 3);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(*moved, (Czyx{70, 3, 1, 6}));
  EXPECT_EQ(body({70, 1, 1, 1}), "<absent>");
  // Moving a message into the folder it is already in succeeds and keeps its place.
  EXPECT_EQ(*mail::move_message(*store, {70, 3, 1, 6}, 3), (Czyx{70, 3, 1, 6}));

  struct Case {
    Czyx from;
    std::uint8_t to;
    bool ok;
  };
  // A message that stands for an INBOX message may go back to INBOX; a
  // local one, or one of another server folder, is refused.
  const Case cases[] = {{{70, 3, 1, 1}, 1, false}, {{70, 3, 1, 1}, 2, false}, {{70, 3, 1, 6}, 2, false},
                        {{70, 3, 1, 6}, 1, true}};
  // The cases share one store and their order matters: the last one takes the message out of
  // Archive, so the refusal for the same message must come before it.
  for (const auto& k : cases) {
    const std::string before = body(k.from);
    auto r = mail::move_message(*store, k.from, k.to);
    EXPECT_EQ(r.ok(), k.ok) << int(k.from.x) << " -> " << int(k.to);
    if (!k.ok) {
      EXPECT_NE(r.error().find("kept only in the sealed store"), std::string::npos) << r.error();
      // A refused move must leave the source record byte for byte as it was.
      EXPECT_EQ(body(k.from), before);
    }
  }
  EXPECT_EQ(mail::move_message(*store, {70, 3, 9, 9}, 1).error(), "that message is no longer in the store");
}

TEST_F(Actions, IdentityOfASeatRefusesAnotherMessage) {
  put({70, 1, 1, 1}, server_msg("INBOX", 40));
  const std::string ident = mail::message_ident(doc({70, 1, 1, 1}));
  EXPECT_EQ(ident.size(), 16u);
  EXPECT_TRUE(mail::check_ident(*store, {70, 1, 1, 1}, ident).ok());
  // An empty identity is accepted, so a caller that has none is not refused.
  EXPECT_TRUE(mail::check_ident(*store, {70, 1, 1, 1}, "").ok());
  // Flags change, the identity stays; a sync that reseats another message
  // there changes it.
  ASSERT_TRUE(mail::set_msg_seen(*store, {70, 1, 1, 1}, true).ok());
  EXPECT_TRUE(mail::check_ident(*store, {70, 1, 1, 1}, ident).ok());
  // The same place now holds uid 41 in place of 40, which is enough to change the identity.
  put({70, 1, 1, 1}, server_msg("INBOX", 41));
  EXPECT_FALSE(mail::check_ident(*store, {70, 1, 1, 1}, ident).ok());
  // An overlong identity is refused like any wrong one.
  EXPECT_FALSE(mail::check_ident(*store, {70, 1, 1, 1}, std::string(5000, 'a')).ok());
}

// The first half of a move out of a server folder: the copy with the
// attachment bytes and without source keys, the original's delete pending
// (its server location from the record), the old seat gone; the second
// half drops the entry.
TEST_F(Actions, ALocalCopyIsDurableWithItsPendingDeleteBeforeTheSeatGoes) {
  put({70, 1, 1, 1}, server_msg("INBOX", 40));
  // The host is spelled as the user typed it, to show that original_of normalises it.
  mail::Account owner;
  owner.host = "IMAP.example.org.";
  owner.user = "ann";
  const auto original = mail::original_of(*store, {70, 1, 1, 1}, owner, "shown name", 40);
  // The folder comes from the record's src_folder, not from the "shown name" passed in; 7 is the
  // record's uidvalidity and 40 the uid.
  EXPECT_EQ(original, (sorvaline::docs::PendingDelete{"imap.example.org", "ann", "INBOX", 7, 40}));
  // The explicit length is needed because the first byte is NUL, which would otherwise end the
  // string. Together with 0xFF it shows that attachment bytes survive storage in a JSON document.
  const std::vector<sorvaline::translator::FetchedPart> parts = {{"r.bin", "application/octet-stream", std::string("\0\xFF", 2)}};
  auto copy = mail::copy_to_local(*store, {70, 1, 1, 1}, 3, parts, original);
  ASSERT_TRUE(copy.ok()) << copy.error();
  EXPECT_EQ(*copy, (Czyx{70, 3, 1, 1}));
  // The old seat is empty while the pending delete checked below is still listed.
  EXPECT_FALSE(store->get_record({70, 1, 1, 1}));
  json d = doc(*copy);
  // Without source keys the copy no longer stands for the server message, so deleting that one
  // does not concern it. The uid stays as plain data.
  EXPECT_FALSE(d.contains("src_host"));
  EXPECT_EQ(d["uid"], 40);
  auto kept = mail::kept_part(*store, *copy, 0);
  // Two layers are checked: ok() for the read itself, then the inner value for whether a part with
  // that index was kept.
  ASSERT_TRUE(kept.ok() && *kept);
  EXPECT_EQ((*kept)->bytes, std::string("\0\xFF", 2));
  EXPECT_EQ(sorvaline::docs::pending_deletes(*store), std::vector<sorvaline::docs::PendingDelete>{original});
  // Finishing the move drops the entry by its full value, so the same original must be passed
  // again.
  ASSERT_TRUE(mail::finish_local_move(*store, original).ok());
  EXPECT_TRUE(sorvaline::docs::pending_deletes(*store).empty());
}

TEST_F(Actions, CopiesLeaveOrFollowTheirServerMessage) {
  // The record lies in the local Archive but still names its INBOX message, as after a move that
  // the server has not followed.
  put({70, 3, 1, 1}, server_msg("INBOX", 40));
  ASSERT_TRUE(mail::detach_from_server(*store, {70, 3, 1, 1}).ok());
  json d = doc({70, 3, 1, 1});
  EXPECT_FALSE(d.contains("src_host"));
  EXPECT_FALSE(d.contains("src_folder"));
  EXPECT_EQ(d["uid"], 40);

  put({70, 1, 1, 1}, server_msg("INBOX", 40));
  // Gives the record its new server location: folder Projects, uidvalidity 9, uid 3. This has to
  // come before the move, because a message may enter a server folder just when its source names
  // that folder.
  ASSERT_TRUE(mail::reseat_source(*store, {70, 1, 1, 1}, "Projects", 9, 3).ok());
  auto moved = mail::move_message(*store, {70, 1, 1, 1}, 2);
  ASSERT_TRUE(moved.ok()) << moved.error();
  d = doc(*moved);
  EXPECT_EQ(d["uid"], 3);
  EXPECT_EQ(d["src_folder"], "Projects");
  EXPECT_EQ(d["src_uidvalidity"], 9);
}

TEST_F(Actions, JunkVerdictsTrainAndFile) {
  put({70, 2, 1, 1}, server_msg("Projects", 5));
  auto junk = mail::mark_spam(*store, {70, 2, 1, 1}, true);
  ASSERT_TRUE(junk.ok()) << junk.error();
  // Junk is not in the fixture's folder table, so marking the message has created it, and its
  // index must be looked up.
  auto jz = mail::folder_z(*store, "Junk");
  ASSERT_TRUE(jz);
  EXPECT_EQ(junk->z, *jz);
  // The whole object is compared as text, which also fixes the score as a floating-point 1.0.
  EXPECT_EQ(doc(*junk)["spam"].dump(), R"({"score":1.0,"source":"user"})");
  EXPECT_EQ(sorvaline::spam::load(*store).trained.spam, 1u);
  // The user's verdict, unlike a sync, names the sender.
  EXPECT_EQ(sorvaline::spam::load(*store).junk_senders, std::vector<std::string>{"ann@x.org"});
  // Again in Junk: trained again, same seat.
  EXPECT_EQ(*mail::mark_spam(*store, *junk, true), *junk);
  // Not junk: back to the server folder it stands for, not the INBOX.
  auto back = mail::mark_spam(*store, *junk, false);
  ASSERT_TRUE(back.ok()) << back.error();
  // Index 2 is Projects, the folder named in the message's src_folder.
  EXPECT_EQ(back->z, 2);
  EXPECT_EQ(doc(*back)["spam"].dump(), R"({"score":0.0,"source":"user"})");
  // Taking the verdict back also takes the sender off the junk list.
  EXPECT_TRUE(sorvaline::spam::load(*store).junk_senders.empty());

  // A refused filing changes nothing: no verdict, nothing learned. A
  // local message is not put into the server INBOX; without any INBOX
  // there is nowhere to return it.
  const auto trained = sorvaline::spam::load(*store).trained;
  // This message is in Junk but has no source keys, so no server folder can take it back.
  put({70, *jz, 2, 1}, local_msg(1));
  auto local = mail::mark_spam(*store, {70, *jz, 2, 1}, false);
  ASSERT_FALSE(local.ok());
  EXPECT_NE(local.error().find("kept only in the sealed store"), std::string::npos);
  // Reading a missing key through the non-const operator yields null, so this shows that no
  // verdict was written.
  EXPECT_TRUE(doc({70, *jz, 2, 1})["spam"].is_null());

  // Replaces the whole folder table, leaving a store without any INBOX.
  put(mail::kFolderDoc.at, json::parse(R"([{"index":3,"name":"Archive","attrs":["Local"]}])"));
  put({70, 3, 1, 1}, local_msg(2));
  EXPECT_EQ(mail::mark_spam(*store, {70, 3, 1, 1}, false).error(), "this store has no INBOX folder to return mail to");
  EXPECT_TRUE(doc({70, 3, 1, 1})["spam"].is_null());
  // Compares with the counts saved before both refusals, so learning from either would show.
  EXPECT_TRUE(sorvaline::spam::load(*store).trained == trained) << "the model learned from a refused filing";
}

TEST_F(Actions, BlockingASenderKeepsItsDomainOnTheOtherList) {
  sorvaline::sync::SpamSettings s;
  // The allow list holds the sender's domain, the sender's address in other letter case, and an
  // unrelated address. Blocking the sender must remove just the second.
  s.allowed = {"x.org", "ANN@x.org", "other@x.org"};
  s.blocked = {"ann@x.org"};
  ASSERT_TRUE(sorvaline::sync::save_spam_settings(*store, s).ok());
  put({70, 1, 1, 1}, server_msg("INBOX", 1, "Ann Smith <Ann@X.org>"));
  put({70, 1, 1, 2}, server_msg("INBOX", 2, "ann@x.org"));
  // The same sender appears in three spellings across two folders, and bob shares the domain but
  // not the address.
  put({70, 3, 1, 1}, local_msg(3, "ann@x.org"));
  put({70, 3, 1, 2}, local_msg(4, "bob@x.org"));
  auto r = mail::set_sender_policy(*store, {70, 1, 1, 1}, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->address, "ann@x.org");
  // Two server copies and one local message match; bob's is not counted.
  EXPECT_EQ(r->filed, 3u);
  auto after = sorvaline::sync::spam_settings(*store);
  // The address was blocked beforehand, so blocking it again must not add a second entry.
  EXPECT_EQ(after.blocked, (std::vector<std::string>{"ann@x.org"}));
  EXPECT_EQ(after.allowed, (std::vector<std::string>{"x.org", "other@x.org"}));
  // Server copies leave the store (the sync brings them back filed), the
  // local one is in Junk, another sender's mail stays.
  EXPECT_EQ(body({70, 1, 1, 1}), "<absent>");
  EXPECT_EQ(body({70, 1, 1, 2}), "<absent>");
  EXPECT_EQ(body({70, 3, 1, 1}), "<absent>");
  EXPECT_NE(body({70, 3, 1, 2}), "<absent>");
  auto jz = mail::folder_z(*store, "Junk");
  ASSERT_TRUE(jz);
  // The uid 3 identifies the message in Junk as the local one.
  EXPECT_EQ(doc({70, *jz, 1, 1})["uid"], 3);

  // Allowing moves nothing; a sender without an address is refused.
  auto allow = mail::set_sender_policy(*store, {70, 3, 1, 2}, false);
  ASSERT_TRUE(allow.ok());
  EXPECT_EQ(allow->filed, 0u);
  EXPECT_NE(body({70, 3, 1, 2}), "<absent>");
  // A From value without an address gives nothing to put on a list.
  put({70, 3, 1, 3}, local_msg(5, "Nobody"));
  EXPECT_EQ(mail::set_sender_policy(*store, {70, 3, 1, 3}, true).error(), "this message has no usable sender address");
}

TEST_F(Actions, FilingByHandRemembersOnce) {
  struct Case {
    const char* from;
    const char* folder;
    bool blocked;  // remember_blocked_sender, else newsletter
    bool want;
  };
  // The cases run in order on one store. The second and fifth rows return false because the row
  // before, or the matching one, has already stored that sender. A sender without an address is a
  // success that remembers nothing, not an error.
  const Case cases[] = {
      {"Ann <Ann@X.org>", "junk", true, true},   {"ann@x.org", "JUNK", true, false},
      {"no address", "Junk", true, false},       {"News <news@l.org>", "Newsletters", false, true},
      {"news@l.org", "newsletters", false, false}, {"news@l.org", "Newsletters-old", false, false},
  };
  for (const auto& k : cases) {
    auto r = k.blocked ? mail::remember_blocked_sender(*store, k.from)
                       : mail::remember_newsletter_sender(*store, k.from, k.folder);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, k.want) << k.from << " " << k.folder;
  }
  EXPECT_EQ(sorvaline::sync::spam_settings(*store).blocked, (std::vector<std::string>{"ann@x.org"}));
  // Three newsletter cases leave one rule, which matches the bare address exactly.
  auto rs = mail::rules(*store);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].pattern, "news@l.org");
  EXPECT_EQ(rs[0].folder, "Newsletters");
  EXPECT_EQ(rs[0].mode, "equals");
  // Eight characters is the length that new_record_id gives.
  EXPECT_EQ(rs[0].id.size(), 8u);
}

TEST_F(Actions, RuleFormChecksInOrder) {
  std::vector<mail::Rule> existing{{"abcd0001", "from", "contains", "x", "F", true}};
  struct Case {
    mail::Form form;
    const char* error;  // "" = accepted
  };
  std::string e120;
  // Two bytes per letter, so e120 is 120 characters but 240 bytes and shows that the limit counts
  // characters.
  for (int i = 0; i < 120; ++i) e120 += "\xC3\xA9";
  std::string f61(61, 'f');
  // Each refused row passes the checks before its own. The first also has a bad field, which
  // proves that the id is checked first; e120 alone passes the length check and fails on the
  // folder, while one letter more is refused for length. Mixed case and outer spaces in field and
  // mode are accepted.
  const Case cases[] = {
      {{{"id", "gone"}, {"field", "bad"}}, "that rule no longer exists \xE2\x80\x94 save it as a new one"},
      {{{"field", "date"}}, "choose from, subject or to"},
      {{{"field", " FROM "}, {"mode", "regex"}}, "choose contains or equals"},
      {{{"field", "to"}, {"mode", "Equals"}, {"pattern", "  "}}, "a rule needs something to match"},
      {{{"field", "to"}, {"mode", "equals"}, {"pattern", e120 + "\xC3\xA9"}}, "the match text is longer than 120 characters"},
      {{{"field", "to"}, {"mode", "equals"}, {"pattern", e120}, {"folder", ""}}, "a rule needs a folder to file into"},
      {{{"field", "to"}, {"mode", "equals"}, {"pattern", "p"}, {"folder", f61}}, "folder name is longer than 60 characters"},
      {{{"id", "abcd0001"}, {"field", "subject"}, {"mode", "contains"}, {"pattern", "p"}, {"folder", "F"}}, ""},
  };
  for (const auto& k : cases) {
    auto r = mail::rule_from_form(k.form, existing);
    // A first character of NUL means the empty string, that is, a form that should be accepted.
    if (*k.error) {
      ASSERT_FALSE(r.ok()) << k.error;
      EXPECT_EQ(r.error(), k.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r->id, "abcd0001");
      // The form has no "enabled" key, so the rule becomes disabled although the existing one was
      // enabled.
      EXPECT_FALSE(r->enabled);
    }
  }
  auto fresh = mail::rule_from_form({{"field", "FROM"}, {"mode", "Equals"}, {"pattern", " A@b "}, {"folder", "F"},
                                     {"enabled", ""}},
                                    existing);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->field, "from");
  EXPECT_EQ(fresh->mode, "equals");
  // Outer spaces are trimmed, but the pattern keeps its letter case, unlike field and mode.
  EXPECT_EQ(fresh->pattern, "A@b");
  // The key is present with an empty value, and presence is what counts.
  EXPECT_TRUE(fresh->enabled);
  EXPECT_EQ(fresh->id.size(), 8u);
  EXPECT_NE(fresh->id, "abcd0001");
}

TEST_F(Actions, RulesSaveDeleteAndMove) {
  EXPECT_TRUE(mail::rules(*store).empty());
  mail::Rule a{"a", "from", "contains", "x", "F", true}, b{"b", "to", "equals", "y", "G", false};
  ASSERT_TRUE(mail::save_rule(*store, a).ok());
  ASSERT_TRUE(mail::save_rule(*store, b).ok());
  a.pattern = "z";
  // Saving "a" again must replace it where it stands, ahead of "b", which the text compared next
  // shows.
  ASSERT_TRUE(mail::save_rule(*store, a).ok());
  // The exact bytes are compared, so the compact form, the sorted keys and the rule order are all
  // fixed here.
  EXPECT_EQ(body(mail::kRulesDoc.at),
            R"({"rules":[{"enabled":true,"field":"from","folder":"F","id":"a","mode":"contains","pattern":"z"},)"
            R"({"enabled":false,"field":"to","folder":"G","id":"b","mode":"equals","pattern":"y"}]})");
  EXPECT_EQ(store->get_record(mail::kRulesDoc.at)->first.doc_type, "mail-rules");
  // What the engine's sync reads of the same document.
  auto engine = sorvaline::sync::rules(*store);
  ASSERT_EQ(engine.size(), 2u);
  EXPECT_FALSE(engine[1].enabled);

  ASSERT_TRUE(mail::move_rule(*store, "b", "up").ok());
  EXPECT_EQ(mail::rules(*store)[0].id, "b");
  // Already first: the call succeeds and the order stays.
  ASSERT_TRUE(mail::move_rule(*store, "b", "up").ok());
  ASSERT_TRUE(mail::move_rule(*store, "b", "UP").ok());
  EXPECT_EQ(mail::rules(*store)[0].id, "b");
  // Moving an unknown rule is an error, whereas deleting one, as tested next, is not.
  EXPECT_EQ(mail::move_rule(*store, "nope", "up").error(), "that rule no longer exists");
  ASSERT_TRUE(mail::delete_rule(*store, "nope").ok());
  ASSERT_TRUE(mail::delete_rule(*store, "b").ok());
  ASSERT_EQ(mail::rules(*store).size(), 1u);

  // A rules document that cannot be read is not replaced.
  put_json(mail::kRulesDoc.at, "{broken");
  // The write must fail here, because the list read from a broken document would otherwise replace
  // whatever the text still holds.
  EXPECT_EQ(mail::save_rule(*store, b).error().rfind("could not save the rules: ", 0), 0u);
  EXPECT_EQ(body(mail::kRulesDoc.at), "{broken");
}

TEST_F(Actions, ContactAndListForms) {
  std::vector<mail::Zedazur> people{{"c1", "Ann", "ann@x.org"}};
  // 192 letters plus the eight characters of "@x.org.z" make 200, the longest address accepted;
  // n60 below is the longest name, again in two-byte letters.
  std::string n60, a200 = std::string(192, 'a') + "@x.org.z";
  for (int i = 0; i < 60; ++i) n60 += "\xC3\xA9";
  struct Case {
    mail::Form form;
    const char* error;
  };
  // Limits are tried on both sides: n60 passes and fails later on the address, one letter more
  // fails on the name; a200 passes and one character more does not. A space or tab inside an
  // address is refused, while outer spaces are trimmed.
  const Case contact_cases[] = {
      {{{"id", "gone"}, {"email", "a@b"}}, "that contact no longer exists"},
      {{{"name", n60 + "x"}, {"email", "a@b"}}, "name is longer than 60 characters"},
      {{{"name", n60}, {"email", "a b@c"}}, "an address is needed, like ann@example.org"},
      {{{"email", "a\t@c"}}, "an address is needed, like ann@example.org"},
      {{{"email", "nobody"}}, "an address is needed, like ann@example.org"},
      {{{"email", a200 + "x"}}, "the address is longer than 200 characters"},
      {{{"email", a200}}, ""},
      {{{"id", "c1"}, {"email", " ann@y.org "}}, ""},
  };
  ASSERT_EQ(a200.size(), 200u);
  for (const auto& k : contact_cases) {
    auto r = mail::zedazur_from_form(k.form, people);
    // An accepted form is compared as an empty string, so one check covers both outcomes.
    EXPECT_EQ(r.ok() ? std::string() : r.error(), k.error);
  }

  std::vector<mail::DistList> lists{{"l1", "Team", "", {"a@x"}}};
  std::string many;
  // Builds exactly 200 different addresses, m0@x to m199@x, with a trailing comma so that one more
  // can be appended.
  for (int i = 0; i < 200; ++i) many += "m" + std::to_string(i) + "@x,";
  // A name may start with a digit or a non-ASCII letter, so the accented one gets as far as the
  // address check. Separators alone give no address. After the 200 addresses "one@more" is one too
  // many, but "M0@X" repeats m0@x in other case and adds nothing.
  const Case list_cases[] = {
      {{{"id", "gone"}, {"name", "T"}}, "that list no longer exists"},
      {{{"name", " "}}, "a distribution list needs a name"},
      {{{"name", std::string(41, 'n')}}, "the list name is longer than 40 characters"},
      {{{"name", "-team"}, {"members", "a@x"}}, "a list name starts with a letter or number"},
      {{{"name", "\xC3\xA9quipe"}, {"members", "a@x, b c@x"}}, "\"b c@x\" is not one email address"},
      {{{"name", "7s"}, {"members", "a\"q@x\t"}}, ""},
      {{{"name", "Team"}, {"members", " ;\n"}}, "a distribution list needs at least one address"},
      {{{"name", "Team"}, {"members", many + "one@more"}}, "a distribution list holds at most 200 addresses"},
      {{{"name", "Team"}, {"members", many + "M0@X"}}, ""},
  };
  for (const auto& k : list_cases) {
    auto r = mail::list_from_form(k.form, lists);
    EXPECT_EQ(r.ok() ? std::string() : r.error(), k.error);
  }
  auto dup = mail::list_from_form({{"name", "T"}, {"members", "A@x, a@X;\nb@y"}}, lists);
  ASSERT_TRUE(dup.ok());
  // Comma, semicolon and newline all separate. Of two addresses that differ in case, the first
  // spelling is kept.
  EXPECT_EQ(dup->members, (std::vector<std::string>{"A@x", "b@y"}));
  auto quoted = mail::list_from_form({{"name", "T"}, {"members", "a\"\\\rb"}}, lists);
  // The message shows the address with quote, backslash and carriage return escaped. A carriage
  // return inside the text does not split it into two addresses.
  EXPECT_EQ(quoted.error(), "\"a\\\"\\\\\\rb\" is not one email address");
}

TEST_F(Actions, AddressBookSavesInPlaceAndQuickAddFindsByAddress) {
  ASSERT_TRUE(mail::save_zedazur(*store, {"c1", "Ann", "ann@x.org"}).ok());
  ASSERT_TRUE(mail::save_zedazur(*store, {"c2", "Bob", "bob@x.org"}).ok());
  // The known id c1 is replaced in place, so Ann stays ahead of Bob in the text below.
  ASSERT_TRUE(mail::save_zedazur(*store, {"c1", "Ann B", "ann@x.org"}).ok());
  ASSERT_TRUE(mail::save_dist_list(*store, {"l1", "Team", "n", {"a@x", "b@x"}}).ok());
  EXPECT_EQ(body(mail::kAddressBookDoc.at),
            R"({"contacts":[{"email":"ann@x.org","id":"c1","name":"Ann B"},{"email":"bob@x.org","id":"c2","name":"Bob"}],)"
            R"("lists":[{"id":"l1","members":["a@x","b@x"],"name":"Team","note":"n"}]})");
  auto found = mail::find_or_add_zedazur(*store, "Someone <ANN@x.org>");
  ASSERT_TRUE(found.ok());
  // The address matches without regard to case, so the existing contact is returned and the name
  // "Someone" is not stored.
  EXPECT_EQ(found->id, "c1");
  auto added = mail::find_or_add_zedazur(*store, "\"Cy Q\" <cy@z.org>");
  ASSERT_TRUE(added.ok());
  // The quotes around the display name are not part of the stored name.
  EXPECT_EQ(added->name, "Cy Q");
  // Ann and Bob plus the new Cy; the lookup that found Ann added nothing.
  EXPECT_EQ(mail::contacts(*store).size(), 3u);
  EXPECT_EQ(mail::find_or_add_zedazur(*store, "nobody").error(), "that message has no usable sender address");
  ASSERT_TRUE(mail::delete_zedazur(*store, "c2").ok());
  ASSERT_TRUE(mail::delete_dist_list(*store, "l1").ok());
  // Deleting an unknown list succeeds, as it does for rules.
  ASSERT_TRUE(mail::delete_dist_list(*store, "unknown").ok());
  auto [c, l] = mail::read_addressbook(*store);
  EXPECT_EQ(c.size(), 2u);
  EXPECT_TRUE(l.empty());
}

TEST_F(Actions, PurgingAnAccountTakesItsPlanesAndDraftsOnly) {
  put(mail::kAccountsDoc.at, json::parse(R"({"accounts":[{"id":"work","host":"h","user":"ann"},
      {"id":"home","host":"h2","user":"bob"}]})"));
  // The raw string needs its own delimiter because a name ending in a bracket and a quote would
  // close a plain one. The local Sent folders carry no account key, so "Sent (ann)" can be tied to
  // its account by name alone.
  put(mail::kFolderDoc.at, json::parse(R"j([{"index":1,"name":"INBOX","account":"work","attrs":[]},
      {"index":2,"name":"Projects","account":"work","attrs":[]},
      {"index":3,"name":"Sent (ann)","attrs":["Local"]},
      {"index":4,"name":"INBOX","account":"home","attrs":[]},
      {"index":5,"name":"Sent (bob)","attrs":["Local"]}])j"));
  // Fills the first n places of one folder; the different counts per folder make a wrong total
  // show which one was missed.
  auto seat = [&](std::uint8_t z, int n) {
    for (int i = 1; i <= n; ++i) put({70, z, 1, static_cast<std::uint8_t>(i)}, local_msg(i));
  };
  seat(1, 3);
  seat(2, 4);
  seat(3, 2);
  seat(4, 1);
  seat(5, 1);
  put(mail::kDraftsDoc.at, json::parse(R"({"drafts":[{"id":"d1","account":"work"},{"id":"d2","account":"home"}]})"));
  mail::Account work;
  work.id = "work";
  work.user = "ann";
  auto r = mail::purge_account(*store, work);
  ASSERT_TRUE(r.ok()) << r.error();
  // INBOX, Projects and "Sent (ann)" go, with 3 + 4 + 2 = 9 messages.
  EXPECT_EQ(r->folders, 3u);
  EXPECT_EQ(r->messages, 9u);
  EXPECT_EQ(r->drafts, 1u);
  std::vector<int> left;
  for (const auto& row : mail::folder_table_rows(*store).value_or({})) left.push_back(row["index"]);
  // The folders of "home" stay, including its local Sent folder, and keep their indexes.
  EXPECT_EQ(left, (std::vector<int>{4, 5}));
  // The last message of the fullest purged folder, so stopping early would be noticed.
  EXPECT_EQ(body({70, 2, 1, 4}), "<absent>");
  EXPECT_NE(body({70, 4, 1, 1}), "<absent>");
  EXPECT_NE(body({70, 5, 1, 1}), "<absent>");
  EXPECT_EQ(doc(mail::kAccountsDoc.at)["accounts"].size(), 1u);
  // The account row is gone after the first purge, so a second one finds nothing to work on.
  EXPECT_EQ(mail::purge_account(*store, work).error(), "no account with id work");
}

TEST(FromAddr, Table) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A missing closing bracket, spaces and outer quotes are tolerated; empty input and empty
  // brackets give an empty address.
  const Case cases[] = {{"Ann <ann@x.org>", "ann@x.org"}, {"Ann < ann@x.org", "ann@x.org"},
                        {" \"ann@x.org\" ", "ann@x.org"}, {"", ""}, {"<>", ""}};
  for (const auto& k : cases) EXPECT_EQ(mail::from_addr(k.in), k.want) << k.in;
}

}  // namespace
