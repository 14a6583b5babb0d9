// Sent copies, local notices, the unsubscribe ledger, the compose-form
// draft and the cleaning of header values, over a real sealed store.
#include <gtest/gtest.h>

#include "mail/accounts.h"
#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/oauth.h"
#include "mail/sent.h"
#include "mail/text.h"
#include "mail/unsub.h"
#include "sorvaline/records.h"
#include "store_fixture.h"

namespace {

using mail::json;
using tovucoords::Czyx;

// Exercises the mail library's outgoing side: copies of sent mail, notices filed into an inbox,
// the unsubscribe ledger, and the pure helpers for dates, header text, form drafts and OAuth
// renewal. The pure helpers run from tables of inputs, while the store tests seed whole JSON
// documents, call a library function and read the stored record back. The accounts document has to
// be seeded before account() can find anything, and the number of accounts in it decides how local
// Sent folders are named.
class Sent : public StoreFixture {
 protected:
  // An absent record comes back as JSON null and an unparsable body as a discarded value, because
  // the parse runs with exceptions off. Neither fails a test here, so the caller's own comparisons
  // must catch it.
  json record(const Czyx& at) {
    auto r = store->get_record(at);
    if (!r) return json();
    return json::parse(atrest::to_string(r->second), nullptr, false);
  }
  void put(const Czyx& at, const json& j) { put_json(at, j.dump()); }
  // The accounts document is an object with its list under "accounts", while the folder table
  // written below is a bare array.
  void accounts(const json& list) { put(mail::kAccountsDoc.at, json{{"accounts", list}}); }
  void table(const json& rows) { put(mail::kFolderDoc.at, rows); }
  std::string folder_name(std::uint8_t z) {
    auto t = mail::folder_target(*store, z);
    return t ? t->first : "<none>";
  }
  mail::Account account(const std::string& id) {
    for (auto& a : mail::accounts(*store))
      if (a.id == id) return a;
    // FAIL() returns void and so cannot be used in a function with a return value; ADD_FAILURE()
    // records the failure and lets the empty account go back to the caller.
    ADD_FAILURE() << "no account " << id;
    return {};
  }
};

// The rows sit on calendar edges: 2000 is a leap year although it is a century, 1709251199 is the
// last second of 29 February 2024, and 4102444800 lies beyond a signed 32-bit time. Days are
// padded to two digits.
TEST(ImapDate, Table) {
  struct Case {
    std::uint64_t secs;
    const char* want;
  } cases[] = {
      {0, "01-Jan-1970 00:00:00 +0000"},
      {1772719629, "05-Mar-2026 14:07:09 +0000"},
      {951782400, "29-Feb-2000 00:00:00 +0000"},
      {1709251199, "29-Feb-2024 23:59:59 +0000"},
      {4102444800, "01-Jan-2100 00:00:00 +0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::imap_date(c.secs), c.want) << c.secs;
}

// CR, LF and tab each turn into one blank, so "\r\n" leaves two, while other control characters
// vanish and a byte that is not UTF-8 becomes U+FFFD. File names lose quotes and backslashes as
// well, so a name cannot close a quoted parameter around it. In the table "\x7f" and "c" are
// separate literals because a hex escape would swallow the c.
TEST(HeaderClean, NoValueCanEndItsHeaderLine) {
  struct Case {
    std::string in, header, file;
  } cases[] = {
      {"plain text", "plain text", "plain text"},
      {"hi\r\nBcc: evil@example.org", "hi  Bcc: evil@example.org", "hi  Bcc: evil@example.org"},
      {"a\tb\x01\x7f" "c", "a bc", "a bc"},
      {"report \"final\".pdf", "report \"final\".pdf", "report final.pdf"},
      {"x\\\"; name=evil.exe", "x\\\"; name=evil.exe", "x; name=evil.exe"},
      {"caf\xC3\xA9 \xC2\x85next", "caf\xC3\xA9 next", "caf\xC3\xA9 next"},  // U+0085 is a C1 line break
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mail::header_clean(c.in), c.header) << c.in;
    EXPECT_EQ(mail::file_name_clean(c.in), c.file) << c.in;
  }
}

// Blanks around a body belong to what the user typed, so that one field comes through byte for
// byte while tabs and spaces around the others go.
TEST(DraftFromForm, TrimsAllButTheBody) {
  mail::Form f{{"draft", "  ab12cd34 "}, {"to", " ann@example.org "}, {"cc", "\tbob@example.org"},
               {"subject", " hello "}, {"body", "\n  keep me  \n\n"}, {"account", " a1 "}};
  auto d = mail::draft_from_form(f);
  EXPECT_EQ(d.id, "ab12cd34");
  EXPECT_EQ(d.to, "ann@example.org");
  EXPECT_EQ(d.cc, "bob@example.org");
  EXPECT_EQ(d.subject, "hello");
  EXPECT_EQ(d.body, "\n  keep me  \n\n");
  EXPECT_EQ(d.account, "a1");
  // The form carries no time; at stays 0 here, and save_draft stamps the time when the draft is
  // stored.
  EXPECT_EQ(d.at, 0);
  EXPECT_TRUE(d.attachments.empty());
  // Missing fields count as blank, so an empty form equals a default draft.
  EXPECT_EQ(mail::draft_from_form({}), mail::Draft{});
}

TEST_F(Sent, FirstCopyMakesTheLocalSentFolder) {
  accounts(json::array({{{"id", "a1"}, {"user", "me@example.org"}, {"host", "imap.example.org"}}}));
  // SentCopy is filled by position: from, to, cc, subject, text, reply-to, attachment names,
  // message id, then one more field. A field added in the middle would shift these values without
  // a compile error wherever the types still fit.
  mail::SentCopy c{"Me <me@example.org>", "ann@example.org", "", "", "body text\n", "", {"a.pdf", "b.txt"}, "", {}};
  auto at = mail::save_sent_copy(*store, c, account("a1"));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at->y, 1);
  EXPECT_EQ(at->x, 1);
  // With a single account the folder is plain "Sent"; the account's label is added once there are
  // two, as the next test shows.
  EXPECT_EQ(folder_name(at->z), "Sent");
  json j = record(*at);
  EXPECT_EQ(j["flags"], json::array({"\\Seen"}));
  EXPECT_EQ(j["uid"], 0);
  EXPECT_EQ(j["attachments"], json::array({"a.pdf", "b.txt"}));
  // "body text\n" is nine characters and a line break, hence 10.
  EXPECT_EQ(j["bytes"], 10);
  EXPECT_EQ(j["subject"], "");
  EXPECT_EQ(j["text"], "body text\n");
  EXPECT_FALSE(j.contains("src_host"));
  // Only the non-blank headers.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["headers"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"date", "from", "to"}));
  EXPECT_EQ(store->get_record(*at)->first.title, "(no subject)");
  EXPECT_EQ(store->get_record(*at)->first.doc_type, "mail-msg");
  // The next copy takes the next seat.
  auto next = mail::save_sent_copy(*store, c, account("a1"));
  EXPECT_EQ(next->x, 2);
}

TEST_F(Sent, CopiesOfTwoAccountsGoToTheirOwnFolders) {
  accounts(json::array({{{"id", "w"}, {"user", "work"}}, {{"id", "h"}, {"user", "home"}}}));
  mail::SentCopy c{"work", "ann@example.org", "bob@example.org", "hi", "x", "r@example.org", {}, "<id1@example.org>", {}};
  auto w = mail::save_sent_copy(*store, c, account("w"));
  auto h = mail::save_sent_copy(*store, c, account("h"));
  ASSERT_TRUE(w.ok() && h.ok());
  // Both folders would be called "Sent" without the label, which here comes from each account's
  // user.
  EXPECT_EQ(folder_name(w->z), "Sent (work)");
  EXPECT_EQ(folder_name(h->z), "Sent (home)");
  EXPECT_EQ(record(*w)["headers"]["cc"], "bob@example.org");
  EXPECT_EQ(record(*w)["headers"]["reply-to"], "r@example.org");
  EXPECT_EQ(record(*w)["headers"]["message-id"], "<id1@example.org>");
}

// An account with a Sent folder on its server still gets a copy: a local
// record in that folder's plane, where the user looks for it.
TEST_F(Sent, ServerSentFolderHoldsALocalCopy) {
  accounts(json::array({{{"id", "a1"}, {"user", "me"}}, {{"id", "b2"}, {"user", "other"}}}));
  table(json::parse(R"([{"index":1,"name":"INBOX","account":"a1","attrs":[]},
                        {"index":4,"name":"INBOX/Sent Items","account":"a1","attrs":[]},
                        {"index":5,"name":"Sent","account":"b2","attrs":[]},
                        {"index":6,"name":"Provider/Sent Mail","account":"c3"}])"));
  // The match is on the last part of the path, "Sent Items", and on the account: row 5 is named
  // exactly "Sent" but belongs to b2, so a1 gets 4.
  EXPECT_EQ(mail::server_sent_for(*store, "a1"), std::optional<std::uint8_t>(4));
  EXPECT_EQ(mail::server_sent_for(*store, "zz"), std::nullopt);
  mail::SentCopy c{"me", "ann@example.org", "", "subject", "text", "", {}, "", {}};
  auto at = mail::save_sent_copy(*store, c, account("a1"));
  ASSERT_TRUE(at.ok()) << at.error();
  EXPECT_EQ(at->z, 4);
  EXPECT_EQ(at->y, 1);
  EXPECT_EQ(record(*at)["text"], "text");
  // Filing into the server folder's plane must not also create a local Sent folder.
  EXPECT_FALSE(mail::folder_z(*store, "Sent (me)"));
  auto listed = mail::messages(*store, 4);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].subject, "subject");

  // A first matching row without a usable index means no server folder.
  table(json::parse(R"([{"name":"Provider/Sent Mail","account":"a1"}])"));
  EXPECT_EQ(mail::server_sent_for(*store, "a1"), std::nullopt);
  // With no plane to use, the copy falls back to a local folder, labelled because two accounts are
  // still configured.
  at = mail::save_sent_copy(*store, c, account("a1"));
  ASSERT_TRUE(at.ok());
  EXPECT_EQ(folder_name(at->z), "Sent (me)");
}

TEST_F(Sent, NoticesGoToTheAccountNamedByItsId) {
  // Two accounts left unnamed (both "mail") and with no user label of
  // their own: the id decides.
  accounts(json::array({{{"id", "a1"}, {"name", "mail"}}, {{"id", "b2"}, {"name", "mail"}}}));
  // The id is matched first; going by the name "mail" would have picked a1, the earlier account.
  auto n = mail::save_notice(*store, "b2", "Mail Delivery System <mailer-daemon@localhost>", "Undeliverable: x",
                             "text\n");
  ASSERT_TRUE(n.ok()) << n.error();
  auto rows = mail::folders(*store).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].account, "b2");
  EXPECT_EQ(rows[0].name, "INBOX");
  json j = record(*n);
  EXPECT_EQ(j["from"], "Mail Delivery System <mailer-daemon@localhost>");
  EXPECT_EQ(j["headers"]["subject"], "Undeliverable: x");
  EXPECT_EQ(j["flags"], json::array({"\\Seen"}));
  EXPECT_FALSE(j.contains("src_folder"));
  EXPECT_EQ(store->get_record(*n)->first.title, "Undeliverable: x");

  // A key that names no account: its INBOX is made under the trimmed key;
  // a name in other letter case finds the account.
  ASSERT_TRUE(mail::save_notice(*store, "  stray ", "s", "", "t").ok());
  bool stray = false;
  for (const auto& r : mail::folders(*store).value_or({})) stray |= r.account == "stray";
  EXPECT_TRUE(stray);
  auto by_name = mail::save_notice(*store, "MAIL", "s", "subj", "t");
  ASSERT_TRUE(by_name.ok());
  // Both accounts are named "mail", so the first in the list wins, even though b2 already has an
  // INBOX.
  EXPECT_EQ(mail::folder_target(*store, by_name->z)->second, std::optional<std::string>("a1"));
}

TEST_F(Sent, LedgerRecordsReplacesAndReadsTolerantly) {
  EXPECT_TRUE(mail::unsub_states(*store).empty());
  ASSERT_TRUE(mail::record_unsub(*store, "news@x.org", "link", "https://x.org/u").ok());
  ASSERT_TRUE(mail::record_unsub(*store, "News@x.org", "one-click", "https://x.org/1").ok());
  ASSERT_TRUE(mail::record_unsub(*store, "news@x.org", "mailto", "mailto:leave@x.org").ok());
  auto s = mail::unsub_states(*store);
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s["news@x.org"].method, "mailto");
  EXPECT_EQ(s["news@x.org"].to, "mailto:leave@x.org");
  EXPECT_GT(s["news@x.org"].at, 1700000000u);
  EXPECT_EQ(s["News@x.org"].method, "one-click");
  auto rec = store->get_record(mail::kUnsubDoc.at);
  EXPECT_EQ(rec->first.title, "mail unsubscribe ledger");
  EXPECT_EQ(rec->first.doc_type, "mail-unsub");
  std::string body = atrest::to_string(rec->second);
  EXPECT_EQ(body.rfind("{\"items\":{\"News@x.org\":{\"at\":", 0), 0u) << body;

  put(mail::kUnsubDoc.at, json::parse(R"({"items":{"a":{"at":-5,"to":"u"},"b":{"at":1.5,"method":7},
                                            "c":{"at":"9","method":"link"},"d":3}})"));
  s = mail::unsub_states(*store);
  // Each field falls back by itself: a negative, fractional or text time reads as 0 and a numeric
  // method as blank, while good neighbours are kept. Even "d", which is no object, stays listed
  // with defaults.
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s["a"], (mail::UnsubState{"", "u", 0}));
  EXPECT_EQ(s["b"], (mail::UnsubState{"", "", 0}));
  EXPECT_EQ(s["c"], (mail::UnsubState{"link", "", 0}));
  EXPECT_EQ(s["d"], (mail::UnsubState{}));

  // A ledger that does not read is never replaced by a fresh one.
  put_json(mail::kUnsubDoc.at, "{\"items\":");
  EXPECT_FALSE(mail::record_unsub(*store, "k", "link", "u").ok());
  EXPECT_EQ(atrest::to_string(store->get_record(mail::kUnsubDoc.at)->second), "{\"items\":");
}

// A renewal needs the xoauth2 mode, a client id and a refresh token; the first three rows each
// lack one. After that the time decides: 0 counts as unknown and is due, 30 seconds ahead is
// already due, and an hour ahead is not.
TEST(OAuthDue, Table) {
  auto acct = [](const char* auth, const char* client, const char* refresh, std::uint64_t expires) {
    mail::Account a;
    a.auth = auth;
    a.oauth_client = client;
    a.oauth_refresh = refresh;
    a.oauth_expires = expires;
    return a;
  };
  const std::uint64_t now = 1'800'000'000;
  struct Case {
    mail::Account a;
    bool due;
  } cases[] = {
      {acct("password", "c", "r", 0), false},
      {acct("xoauth2", "", "r", 0), false},
      {acct("xoauth2", "c", "", 0), false},
      {acct("xoauth2", "c", "r", 0), true},          // lifetime unknown
      {acct("xoauth2", "c", "r", now - 1), true},    // expired
      {acct("xoauth2", "c", "r", now + 30), true},   // about to
      {acct("xoauth2", "c", "r", now + 3600), false},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::oauth_due(c.a, now), c.due) << c.a.auth << " " << c.a.oauth_expires;
}

TEST(AccountJson, TokenLifetimeIsKeptOnlyWhenKnown) {
  mail::Account a;
  a.id = "a1";
  // Zero means an unknown lifetime, so the key is left out instead of being stored as a real time.
  EXPECT_FALSE(mail::account_json(a).contains("oauth_expires"));
  a.oauth_expires = 1800000000;
  auto back = mail::account_from_json(mail::account_json(a));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->oauth_expires, 1800000000u);
}

}  // namespace
