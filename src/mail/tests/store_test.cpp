// The mail documents and messages over a real sealed store.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>

#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/import.h"
#include "mail/lists.h"
#include "mail/messages.h"
#include "mail/predicates.h"
#include "mail/retention.h"
#include "sorvaline/records.h"
#include "tovustore/fault.h"
#include "store_fixture.h"

namespace {

using mail::json;
using tovucoords::Czyx;

// Runs the mail library over a sealed store and checks both what its functions return and what
// they leave behind. Most tests seed documents or messages by coordinate, call a function and read
// the record back through body(). A message lies at 70.z.y.x, where z is its folder's index; the
// documents share plane 0. The later tests hold quick readers and the incremental counts index to
// a slower full read after various writes, and the last ones split, number and file imported mail.
class MailStore : public StoreFixture {
 protected:
  // A record that get_record does not give reads as "<absent>", which keeps it apart from one
  // stored with an empty body.
  std::string body(const Czyx& at) {
    auto r = store->get_record(at);
    return r ? atrest::to_string(r->second) : std::string("<absent>");
  }
  void put(const Czyx& at, const json& j) { put_json(at, j.dump()); }
  void table(const json& rows) { put(mail::kFolderDoc.at, rows); }
};

TEST_F(MailStore, EnsureLocalOnEmptyAndExistingTables) {
  EXPECT_TRUE(mail::folders(*store).value().empty());
  auto z = mail::ensure_local(*store, "Archive");
  ASSERT_TRUE(z.ok()) << z.error();
  EXPECT_EQ(*z, 1);
  // The whole document is compared as text, so this also fixes the key order and that a local
  // folder's row carries no account.
  EXPECT_EQ(body(mail::kFolderDoc.at), "[{\"attrs\":[\"Local\"],\"index\":1,\"name\":\"Archive\"}]");
  auto hdr = store->get_record(mail::kFolderDoc.at)->first;
  EXPECT_EQ(hdr.title, "mail folders");
  EXPECT_EQ(hdr.doc_type, "mail-folders");

  table(json::parse(R"([{"index":3,"name":"Archive","x":1},{"index":5,"name":"B","account":"a"}])"));
  // The name is matched without regard to case, so the existing row 3 is returned. A new folder
  // takes the highest index plus one, 5 + 1 = 6, and the gap at 4 stays unused.
  EXPECT_EQ(*mail::ensure_local(*store, "archive"), 3);
  EXPECT_EQ(*mail::ensure_local(*store, "New"), 6);
  // Unknown keys of a row survive the rewrite.
  EXPECT_NE(body(mail::kFolderDoc.at).find("\"x\":1"), std::string::npos);

  // Three rows are enough to fill the table: the next index is counted from the highest, 254, and
  // the free numbers between 2 and 254 are not handed out.
  table(json::parse(R"([{"index":1,"name":"a"},{"index":2,"name":"b"},{"index":254,"name":"c"}])"));
  auto full = mail::ensure_local(*store, "d");
  EXPECT_EQ(full.error(), "the folder table is full");
  EXPECT_EQ(mail::ensure_junk(*store).error(), "the folder table is full");
}

TEST_F(MailStore, UnreadableDocumentsAreNeverRewritten) {
  // The folder table, accounts and drafts stored as something that does
  // not parse: every writer refuses and the bytes stay as they were.
  put_json(mail::kFolderDoc.at, "[{\"index\":1,");
  put_json(mail::kAccountsDoc.at, "{not json");
  put_json(mail::kDraftsDoc.at, "\x01\x02");
  // Reading is lenient where writing is strict: text that does not parse lists as no folders, but
  // the writers below must refuse, or a fresh table would replace whatever can still be recovered
  // from these bytes.
  EXPECT_TRUE(mail::folders(*store).value().empty());
  auto z = mail::ensure_local(*store, "Archive");
  EXPECT_EQ(z.error(), "the document at 70.0.0.1 is not readable JSON; it was left untouched");
  EXPECT_FALSE(mail::imported_folder_z(*store).ok());
  mail::Account a;
  a.id = "x";
  EXPECT_FALSE(mail::save_account(*store, a).ok());
  mail::Draft d;
  EXPECT_FALSE(mail::save_draft(*store, d).ok());
  EXPECT_EQ(body(mail::kFolderDoc.at), "[{\"index\":1,");
  EXPECT_EQ(body(mail::kAccountsDoc.at), "{not json");
  EXPECT_EQ(body(mail::kDraftsDoc.at), "\x01\x02");
  // A document sealed under another key is refused too.
  reopen(key_b());
  // This refusal has a different cause from the one above: the body does not open at all under
  // this key, so there is no text to parse.
  EXPECT_FALSE(mail::save_account(*store, a).ok());
}

// A folder table whose record cannot be read is said to be so by every
// reader, with its coordinate and what is wrong, never listed as no
// folders; and no writer starts a fresh table over it.
TEST_F(MailStore, AFolderTableThatCannotBeReadIsThatErrorAndIsNeverRewritten) {
  table(json::parse(R"([{"index":1,"name":"INBOX"}])"));
  put({70, 1, 1, 1}, {{"subject", "kept"}});
  reopen(key_b());  // its body no longer opens, as a damaged seal
  // The inner store returns the sealed bytes without opening them, so they can still be compared
  // at the end although this key cannot read them.
  const auto framed = store->store().get(mail::kFolderDoc.at);
  ASSERT_TRUE(framed.has_value());
  const std::string damaged =
      "this folder table is damaged (70.0.0.1): corrupt: the sealed body at 70.0.0.1 does not open: it is damaged, "
      "or sealed under another key";
  // Taking any result type lets one check serve readers and writers alike. An ASSERT inside a
  // lambda leaves just the lambda, so the calls that follow still run. The kind is checked along
  // with the text because a caller may add words in front, as ensure_junk does, but must keep the
  // error marked as corrupt.
  auto said = [&](const auto& r, const std::string& text) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), text);
    EXPECT_EQ(r.kind(), core::ErrorKind::corrupt);
  };
  said(mail::folders(*store), damaged);
  said(mail::folder_table_rows(*store), damaged);
  said(mail::counts_json(*store), damaged);
  said(mail::unread_summary(*store), damaged);
  said(mail::ensure_local(*store, "Archive"), damaged);
  said(mail::ensure_junk(*store), "seat the Junk folder: " + damaged);
  said(mail::ensure_account_inbox(*store, "a1"), damaged);
  said(mail::ensure_account_local(*store, "a1", "Imported"), damaged);
  said(mail::imported_folder_z(*store), damaged);
  said(mail::import_messages(*store, "Subject: x\r\n\r\nbody\r\n", {}), damaged);
  mail::Account owner;
  owner.id = "a1";
  said(mail::purge_account(*store, owner), damaged);  // its folders unknown: nothing removed
  EXPECT_EQ(store->store().get(mail::kFolderDoc.at), framed);
  // The two keys are the folder table and the one message seeded above. A message placed by the
  // import, or an accounts document written on the way, would raise the number.
  EXPECT_EQ(store->keys().size(), 2u);  // no message was placed anywhere
}

// The Junk the client files into itself is a local one: a server's Junk
// takes only its own account's mail, through a move on that server.
TEST_F(MailStore, EnsureJunkFindsOrAddsALocalJunk) {
  // A row counts as local when it has the "Local" attribute or names no account. A server's Junk
  // at 4 is therefore passed over and a new row made at 4 + 1 = 5, whereas "junk" at 6 is found
  // despite its small letter, and a bare row at 3 is used as it is.
  struct Case {
    const char* rows;
    int want;
  } cases[] = {
      {R"([{"index":4,"name":"Junk","account":"a","attrs":[]}])", 5},
      {R"([{"index":4,"name":"INBOX","account":"a","attrs":[]}])", 5},
      {R"([{"index":4,"name":"Junk","account":"a","attrs":[]},{"index":6,"name":"junk","attrs":["Local"]}])", 6},
      {R"([{"index":3,"name":"Junk"}])", 3},
      {R"([{"index":3,"name":"Junk","account":"a","attrs":["Local"]}])", 3},
  };
  for (const auto& k : cases) {
    table(json::parse(k.rows));
    EXPECT_EQ(*mail::ensure_junk(*store), k.want) << k.rows;
    // The second call has to find the row the first one added; otherwise each call would add one
    // more Junk folder.
    EXPECT_EQ(*mail::ensure_junk(*store), k.want) << k.rows << " (found again)";
  }
}

TEST_F(MailStore, EnsureAccountInboxAddsRefusesAndFolds) {
  EXPECT_EQ(mail::ensure_account_inbox(*store, "  ").error(), "an account id is needed");
  put(mail::kAccountsDoc.at, {{"accounts", {{{"id", "a1"}, {"user", "Work"}}}}});
  table(json::parse(R"([{"index":2,"name":"Sent","account":"a1","attrs":[]}])"));
  // An account that has folders but no INBOX is refused, not given a local one.
  EXPECT_EQ(mail::ensure_account_inbox(*store, "a1").error(), "the account already has folders");

  table(json::parse(R"([{"index":1,"name":"Archive","attrs":["Local"]}])"));
  // The local Archive does not belong to a1, so it does not count as one of its folders, and the
  // new INBOX takes index 2.
  EXPECT_EQ(*mail::ensure_account_inbox(*store, "a1"), 2);
  EXPECT_NE(body(mail::kFolderDoc.at).find("{\"account\":\"a1\",\"attrs\":[\"Local\"],\"index\":2,\"name\":\"INBOX\"}"),
            std::string::npos);
  EXPECT_EQ(*mail::ensure_account_inbox(*store, "a1"), 2);  // nothing more

  // A server INBOX (plane 5, seats 0 and 3 in use) and the local one
  // (plane 2 with two messages) under the label in capitals: the local
  // messages move behind seat 3 and the local row goes.
  table(json::parse(R"([{"index":1,"name":"Archive","attrs":["Local"]},
                        {"index":2,"name":"inbox","account":"WORK","attrs":["Local"]},
                        {"index":5,"name":"INBOX","account":"a1","attrs":["\\HasNoChildren"]},
                        {"name":"no index","account":"a1"}])"));
  put({70, 5, 1, 1}, {{"uid", 9}});
  put({70, 5, 1, 4}, {{"uid", 10}});
  put({70, 2, 1, 1}, {{"subject", "one"}});
  put({70, 2, 1, 2}, {{"subject", "two"}});
  // The row's account "WORK" is not an id; it matches a1 through the user "Work" without regard to
  // case. The server's INBOX is the one that stays, so its index 5 is the answer.
  EXPECT_EQ(*mail::ensure_account_inbox(*store, "a1"), 5);
  // Seat 3 is x 4, so the two messages land on x 5 and x 6 in their old order. The gap at x 2 and
  // 3 is not filled.
  EXPECT_EQ(body({70, 5, 1, 5}), "{\"subject\":\"one\"}");
  EXPECT_EQ(body({70, 5, 1, 6}), "{\"subject\":\"two\"}");
  EXPECT_EQ(body({70, 2, 1, 1}), "<absent>");
  auto rows = mail::folder_table_rows(*store).value();
  // Only the merged local row is gone. The row without an index cannot be used as a folder but
  // survives the rewrite.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2]["name"], "no index");
}

// A seat is (y - 1) * 254 + (x - 1). With x 8 in use the highest seat is 7 and the next is 8,
// although seats 2 to 6 are free. One message at y 2, x 1 is seat 254, so the next is 255. Reusing
// gaps would put new mail among older messages.
TEST_F(MailStore, SeatsFollowTheHighestInUse) {
  EXPECT_EQ(mail::next_seat(*store, 3), 0u);
  put({70, 3, 1, 1}, json::object());
  put({70, 3, 1, 2}, json::object());
  put({70, 3, 1, 8}, json::object());
  EXPECT_EQ(mail::next_seat(*store, 3), 8u);
  put({70, 3, 2, 1}, json::object());
  EXPECT_EQ(mail::next_seat(*store, 3), 255u);
}

TEST_F(MailStore, FoldersReadAccountsAndOrder) {
  put(mail::kAccountsDoc.at, {{"accounts", {{{"id", "b"}}, {{"id", ""}}, {{"id", "a"}}}}});
  table(json::parse(R"([{"index":1,"name":"INBOX","account":"a"},{"index":2,"name":"INBOX","account":"b"},
                        {"index":0,"name":"zero"},{"index":"7","name":"str"},{"index":3}])"));
  auto f = mail::folders(*store).value();
  ASSERT_EQ(f.size(), 3u);
  // Folders follow the order of the accounts document, b before a, not their own index; the one
  // without an account comes last. Rows whose index is 0 or text are dropped, and a missing name
  // reads as "?".
  EXPECT_EQ(f[0].index, 2);
  EXPECT_EQ(f[1].index, 1);
  EXPECT_EQ(f[2].name, "?");
  // Both accounts have an INBOX, and the lookup by name takes the first in listing order, which is
  // b's at index 2.
  EXPECT_EQ(mail::folder_z(*store, "inbox"), 2);
  auto t = mail::folder_target(*store, 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, "INBOX");
  EXPECT_EQ(t->second, "a");
  // A folder without an account still has a target, with no owner in it, unlike the unknown folder
  // 9 on the next line, which has no target.
  EXPECT_FALSE(mail::folder_target(*store, 3)->second);
  EXPECT_FALSE(mail::folder_target(*store, 9));
}

// Two stored accounts may share an id. Saving overwrites the first and leaves the second alone, so
// the list keeps its length and order; an id that is not there is added at the end.
TEST_F(MailStore, AccountsSaveReplacesTheFirstOfTwins) {
  put(mail::kAccountsDoc.at, {{"accounts", {{{"id", "t"}, {"name", "one"}}, {{"id", "t"}, {"name", "two"}}}}});
  mail::Account a;
  a.id = "t";
  a.name = "new";
  ASSERT_TRUE(mail::save_account(*store, a).ok());
  auto list = mail::accounts(*store);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "new");
  EXPECT_EQ(list[1].name, "two");
  a.id = "u";
  ASSERT_TRUE(mail::save_account(*store, a).ok());
  EXPECT_EQ(mail::accounts(*store).back().id, "u");
  auto hdr = store->get_record(mail::kAccountsDoc.at)->first;
  EXPECT_EQ(hdr.title, "mail accounts");
  EXPECT_EQ(hdr.doc_type, "mail-accounts");
}

// The settings form's checks, in their order.
TEST(AccountForm, Checks) {
  mail::Form base = {{"host", "imap.example.org"}, {"user", "me@example.org"}, {"pass", "pw"}};
  // Each case starts from a form that passes and changes just the named fields, so an error can
  // only come from those.
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> more) {
    mail::Form f = base;
    for (const auto& [k, v] : more) f[k] = v;
    return f;
  };
  std::string n40, n41;
  // Each of these characters takes two bytes, so n40 is 80 bytes long and still accepted: the
  // limit of 40 counts characters.
  for (int i = 0; i < 40; ++i) n40 += "\xC3\xA9";
  n41 = n40 + "x";
  struct Case {
    mail::Form form;
    std::string error;  // "" accepted
  };
  // 253 characters is the longest host name DNS allows; one more is refused below. Blanks of all
  // kinds, including a tab and the two-byte no-break space, are refused too. Ports may carry a
  // plus sign but no trailing letters, and the security mode is compared with its letter case.
  const std::string host253(253, 'h');
  std::vector<Case> cases = {
      {with({{"name", n40}}), ""},
      {with({{"name", n41}}), "name is longer than 40 characters"},
      {with({{"host", ""}}), "IMAP host is required"},
      {with({{"host", host253}}), ""},
      {with({{"host", host253 + "h"}}), "host looks wrong \xE2\x80\x94 give a host name like imap.example.org"},
      {with({{"host", "a b"}}), "host looks wrong \xE2\x80\x94 give a host name like imap.example.org"},
      {with({{"host", "a\tb"}}), "host looks wrong \xE2\x80\x94 give a host name like imap.example.org"},
      {with({{"host", "a\xC2\xA0" "b"}}), "host looks wrong \xE2\x80\x94 give a host name like imap.example.org"},
      {with({{"host", "a/b"}}), "host looks wrong \xE2\x80\x94 give a host name like imap.example.org"},
      {with({{"port", "0"}}), "port must be a number from 1 to 65535"},
      {with({{"port", "-1"}}), "port must be a number from 1 to 65535"},
      {with({{"port", "+993"}}), ""},
      {with({{"user", " "}}), "user is required"},
      {with({{"pass", ""}}), "password is required for a new account (or choose XOAUTH2 and give an access token)"},
      {with({{"smtp_host", "a b"}}), "SMTP host looks wrong \xE2\x80\x94 leave it blank to use the IMAP host"},
      {with({{"smtp_port", "0"}}), "SMTP port must be a number from 1 to 65535"},
      {with({{"smtp_port", "65536"}}), "SMTP port must be a number from 1 to 65535"},
      {with({{"smtp_port", "2a"}}), "SMTP port must be a number from 1 to 65535"},
      {with({{"smtp_mode", "STARTTLS"}}), "SMTP security must be starttls, ssl or none"},
      {with({{"from_name", std::string(61, 'x')}}), "display name is longer than 60 characters"},
      {with({{"reply_to", "a @b"}}), "reply-to must be one email address, like you@example.org"},
      {with({{"reply_to", "nobody"}}), "reply-to must be one email address, like you@example.org"},
      {with({{"signature", std::string(1001, 's')}}), "signature is longer than 1000 characters"},
      {with({{"oauth", "1"}, {"pass", ""}}), "XOAUTH2 needs an access token or a refresh token"},
      {with({{"oauth", "1"}, {"token", "t"}, {"oauth_endpoint", "ftp://x"}}),
       "token endpoint must be an http(s) URL, or blank for Microsoft"},
      {with({{"oauth", "1"}, {"token", "t"}, {"oauth_client", std::string(201, 'c')}}),
       "OAuth client id is longer than 200 characters"},
  };
  for (const auto& c : cases) {
    // The empty list means that no stored account matches, which is why a blank password is an
    // error here; with a stored account it is allowed, as the next test shows.
    auto r = mail::account_from_form(c.form, {});
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(AccountForm, DefaultsAndExistingAccount) {
  mail::Form f = {{"host", " imap.x "}, {"user", "me"}, {"pass", "pw"}, {"port", " "}, {"signature", "a\r\nb\rc"}};
  auto a = mail::account_from_form(f, {});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->name, "mail");
  EXPECT_EQ(a->host, "imap.x");
  EXPECT_EQ(a->port, 993);
  EXPECT_EQ(a->smtp_port, 587);
  // A CR LF pair becomes a plain line feed, while a CR standing alone is left as it is.
  EXPECT_EQ(a->signature, "a\nb\rc");
  EXPECT_EQ(a->id.size(), 8u);
  // A form without an id gets a new one, eight lowercase hex digits.
  EXPECT_EQ(a->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_FALSE(a->tls);

  mail::Account old = *a;
  old.pass = "stored";
  old.auth = "xoauth2";
  old.token = "tok";
  old.oauth_refresh = "ref";
  // Password login clears the OAuth fields; a blank password keeps the stored one.
  auto b = mail::account_from_form({{"id", old.id}, {"host", "h"}, {"user", "me"}, {"token", "x"}}, {old});
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->pass, "stored");
  EXPECT_EQ(b->auth, "password");
  EXPECT_EQ(b->token, "");
  // XOAUTH2 with blank tokens keeps the stored ones.
  auto c = mail::account_from_form({{"id", old.id}, {"host", "h"}, {"user", "me"}, {"oauth", "on"}}, {old});
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->token, "tok");
  EXPECT_EQ(c->oauth_refresh, "ref");
  // The flag beside the secret says whether it is a token (true) or a password (false), following
  // the account's login mode.
  EXPECT_EQ(mail::secret(*c), std::make_pair(std::string("tok"), true));
  EXPECT_EQ(mail::secret(*b), std::make_pair(std::string("stored"), false));
}

// Each name is set on top of the weaker one, so the steps show the precedence: user before name
// before id, trimmed in each case.
TEST(AccountLabel, UserNameId) {
  mail::Account a;
  a.id = "i";
  EXPECT_EQ(mail::account_label(a), "i");
  a.name = " n ";
  EXPECT_EQ(mail::account_label(a), "n");
  a.user = " u ";
  EXPECT_EQ(mail::account_label(a), "u");
}

TEST_F(MailStore, DraftsSaveReplaceDelete) {
  mail::Draft d;
  // An id of blanks counts as none, so the draft gets a fresh one of eight characters.
  d.id = "  ";
  d.at = 12345;
  d.subject = "s";
  auto id = mail::save_draft(*store, d);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->size(), 8u);
  auto stored = mail::read_drafts(*store);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_NE(stored[0].at, 12345);  // the save time, not the caller's
  EXPECT_GT(stored[0].at, 1700000000);

  // Two stored drafts under one id both go when that id is saved; an id
  // with a leading blank is another draft.
  put(mail::kDraftsDoc.at, json::parse(R"({"drafts":[{"id":"k","at":5,"subject":"a"},{"id":"k","at":7},
                                           {"id":" k","at":6},{"id":3}]})"));
  mail::Draft k;
  k.id = "k";
  k.subject = "new";
  // The two "k" entries become one, and the entry whose id is a number is not listed, which leaves
  // "k" and " k". The saved draft comes first because its time is now, far above 6.
  ASSERT_EQ(*mail::save_draft(*store, k), "k");
  stored = mail::read_drafts(*store);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, "k");
  EXPECT_EQ(stored[0].subject, "new");
  EXPECT_EQ(stored[1].id, " k");
  // The leading blank is part of the id in a lookup too; trimming it would find the wrong draft.
  EXPECT_EQ(mail::draft_by_id(*store, " k")->at, 6);
  EXPECT_EQ(mail::delete_draft(*store, "zz").error(), "that draft is no longer there");
  ASSERT_TRUE(mail::delete_draft(*store, "k").ok());
  EXPECT_EQ(mail::read_drafts(*store).size(), 1u);
}

TEST_F(MailStore, DraftsOrderIsStableNewestFirst) {
  put(mail::kDraftsDoc.at, json::parse(R"({"drafts":[{"id":"a","at":1},{"id":"b","at":3},{"id":"c","at":1},{"id":"d","at":3}]})"));
  std::string ids;
  for (const auto& d : mail::read_drafts(*store)) ids += d.id;
  // b and d share the time 3, a and c the time 1. Within a tie the stored order holds, so the
  // result is b, d, a, c; an unstable sort could swap them between page loads.
  EXPECT_EQ(ids, "bdac");
}

TEST_F(MailStore, RetentionReadAndSave) {
  // Without a document the limit is 200. A stored 0 is a value of its own and must not be taken
  // for a missing setting.
  EXPECT_EQ(mail::retention_keep(*store), 200u);
  ASSERT_TRUE(mail::save_retention(*store, 0).ok());
  EXPECT_EQ(body(mail::kRetentionDoc.at), "{\"keep_max\":0}");
  EXPECT_EQ(mail::retention_keep(*store), 0u);
  // A number given as text, a negative, a fraction, an array and plain garbage all fall back to
  // the default, so a damaged setting cannot turn into a very small or very large limit.
  for (const char* bad : {"{\"keep_max\":\"300\"}", "{\"keep_max\":-5}", "{\"keep_max\":1.5}", "[1]", "x"}) {
    put_json(mail::kRetentionDoc.at, bad);
    EXPECT_EQ(mail::retention_keep(*store), 200u) << bad;
  }
}

TEST_F(MailStore, MessagesOrderDefaultsAndLookups) {
  put({70, 3, 1, 1}, {{"uid", 7}, {"to", " "}, {"headers", {{"To", "hdr@x"}, {"Cc", 4}}}});
  put({70, 3, 1, 2}, {{"uid", 12}, {"spam", {{"score", 1}, {"source", 5}}}, {"flags", {1, "\\Seen"}}});
  put({70, 3, 1, 4}, {{"uid", 0}, {"spam", {{"source", "bayes"}}}});
  put({70, 3, 1, 10}, {{"uid", 0}, {"scan", {{{"kind", "k"}, {"detail", "d"}, {"weight", 2}}, {{"kind", "k"}}}}});
  put_json({70, 3, 1, 11}, "not json");
  put({70, 4, 1, 1}, {{"uid", 99}});
  auto rows = mail::messages(*store, 3);
  // Of the five records in plane 3 the one that is not JSON is left out, and the message in plane
  // 4 belongs to another folder.
  ASSERT_EQ(rows.size(), 4u);
  // The highest uid comes first. The two messages with uid 0 follow, and between them the later
  // seat, x 10, goes before x 4.
  EXPECT_EQ(rows[0].uid, 12u);
  EXPECT_EQ(rows[1].uid, 7u);
  EXPECT_EQ(rows[2].coord, (Czyx{70, 3, 1, 10}));
  EXPECT_EQ(rows[3].coord, (Czyx{70, 3, 1, 4}));
  // A "to" of blanks is replaced by the To header. Header names are read in small letters, and a
  // header whose value is not text stays in the list with an empty value.
  EXPECT_EQ(rows[1].to, "hdr@x");
  EXPECT_EQ(rows[1].headers, (std::vector<std::pair<std::string, std::string>>{{"cc", ""}, {"to", "hdr@x"}}));
  // A spam entry needs its score: without one, as in rows[3], there is none, while a source that
  // is not text merely reads as "?". In the same way a scan finding that lacks its detail and
  // weight is dropped.
  EXPECT_EQ(rows[0].spam, std::make_pair(1.0, std::string("?")));
  EXPECT_EQ(rows[0].flags, (std::vector<std::string>{"\\Seen"}));
  EXPECT_FALSE(rows[3].spam);
  ASSERT_EQ(rows[2].scan.size(), 1u);
  EXPECT_EQ(rows[2].scan[0].weight, 2.0);
  EXPECT_TRUE(mail::messages(*store, 0).empty());
  EXPECT_EQ(mail::msg_uid(*store, {70, 3, 1, 2}), 12u);
  EXPECT_FALSE(mail::msg_uid(*store, {70, 3, 1, 11}));
  EXPECT_FALSE(mail::msg_uid(*store, {70, 3, 9, 9}));

  // Plane 0 holds the documents, so their coordinates must not pass as messages. A c other than 70
  // is refused, and so is a part like 300 that does not fit one byte.
  EXPECT_FALSE(mail::parse_msg("70.0.0.1"));
  EXPECT_EQ(mail::parse_msg("70.3.1.4"), (Czyx{70, 3, 1, 4}));
  EXPECT_FALSE(mail::parse_msg("3.1.1.1"));
  EXPECT_FALSE(mail::parse_msg("70.3.300.1"));
}

TEST_F(MailStore, UnreadTests) {
  // The two tests differ on purpose in what they do with odd flags. With flags missing, not a
  // list, or holding something other than text, the message test says not unread, but the counts
  // say unread. They agree on proper lists: "\\seen" in small letters does not mark a message as
  // read, of two "flags" keys the last one holds, and text inside the html that looks like flags
  // is ignored.
  struct {
    const char* body;
    bool msg_unread;  // the message-level test
    bool counted;     // the folder counts' test
  } cases[] = {{"{\"flags\":[\"\\\\Seen\"]}", false, false},
               {"{\"flags\":[]}", true, true},
               {"{}", false, true},
               {"{\"flags\":[1,\"\\\\Flagged\"]}", false, true},
               {"{\"flags\":[\"\\\\Flagged\"]}", true, true},
               {"{\"flags\":[\"\\\\seen\"]}", true, true},
               {"{\"flags\":\"Seen\"}", false, true},
               {"{\"a\":{\"flags\":[\"Seen\"]}}", false, true},
               {"{\"flags\":[\"Seen\"],\"flags\":[]}", true, true},
               {"[1,2]", false, true},
               {"not json", false, false},
               {"{\"flags\":[\"\\\\Seen\"]", false, false},
               {" \n{\"flags\" : [ \"\\\\Seen\" ] } ", false, false},
               {"{\"fl\\u0061gs\":[\"\\\\Seen\"]}", false, false},
               {"{\"html\":\"<p>\\\"flags\\\":[\\\"Seen\\\"]</p>\",\"flags\":[]}", true, true},
               {"{\"flags\":[[\"Seen\"],{\"a\":\"Seen\"}]}", false, true}};
  std::uint8_t x = 1;
  std::uint64_t unread = 0;
  for (const auto& c : cases) {
    // Each body gets its own seat in plane 6, because the plane as a whole is counted further
    // down.
    Czyx at{70, 6, 1, x++};
    put_json(at, c.body);
    EXPECT_EQ(mail::msg_unread(*store, at), c.msg_unread) << c.body;
    EXPECT_EQ(mail::counts_as_unread(c.body), c.counted) << c.body;
    unread += c.counted;
  }
  EXPECT_FALSE(mail::msg_unread(*store, {70, 6, 9, 9}));
  // Records that do not open (another key) or do not decode still count,
  // as read; so do they after a checkpoint, read from the image.
  auto foreign = atrest::seal_with(key_b(), atrest::kRecordLabel, atrest::view("{\"flags\":[]}"));
  ASSERT_TRUE(foreign.ok());
  put_raw({70, 6, 2, 1}, atrest::to_string(*foreign));
  ASSERT_TRUE(store->store().put({70, 6, 2, 2}, atrest::view("no frame")).ok());
  // The total covers all the cases, even the bodies that are not JSON, plus the two records that
  // cannot be read; none of those adds to the unread number.
  const mail::PlaneCount want{std::size(cases) + 2, unread};
  EXPECT_EQ(mail::folder_counts(*store)[6], want);
  ASSERT_TRUE(store->checkpoint().ok());
  EXPECT_EQ(mail::folder_counts(*store)[6], want);
  mail::CountsIndex index;
  EXPECT_EQ(index.counts(*store).at(6), want);
}

// The counts' quick read of "uid" gives what the full read gives.
TEST_F(MailStore, CountedUidMatchesTheFullRead) {
  const char* bodies[] = {"{\"uid\":7}",
                          "{\"uid\":0}",
                          "{\"uid\":-0}",
                          "{\"uid\":-1}",
                          "{\"uid\":1.0}",
                          "{\"uid\":1e3}",
                          "{\"uid\":\"7\"}",
                          "{\"uid\":4294967297}",
                          "{\"uid\":18446744073709551615}",
                          "{\"uid\":18446744073709551616}",
                          "{\"uid\":3,\"uid\":9}",
                          "{\"u\\u0069d\":5}",
                          "{\"html\":\"\\\"uid\\\":5\",\"text\":\"x\"}",
                          "{\"a\":{\"uid\":5}}",
                          " {\"uid\" : 12 } ",
                          "[{\"uid\":5}]",
                          "not json",
                          "{\"uid\":5"};
  std::uint8_t x = 1;
  for (const char* b : bodies) {
    Czyx at{70, 6, 1, x++};
    put_json(at, b);
    // No expected number is written down: the full read is the reference. Its missing uid is taken
    // as 0, since the quick read has no separate way to say that there is none.
    EXPECT_EQ(mail::counted_body(b).uid, mail::msg_uid(*store, at).value_or(0)) << b;
  }
}

// Every field of a row as text, to compare two readings of one message.
std::string row_text(const mail::MsgRow& m) {
  json j = {{"coord", m.coord.key()}, {"uid", m.uid}, {"from", m.from}, {"to", m.to}, {"cc", m.cc},
            {"subject", m.subject}, {"date", m.date}, {"flags", m.flags}, {"bytes", m.bytes},
            {"ct", m.content_type}, {"att", m.attachments}, {"info", m.attachment_info}, {"html", m.html},
            {"text", m.text}, {"headers", m.headers}};
  // Spam is added when present, so no spam entry and one with score 0 give different texts.
  if (m.spam) j["spam"] = {m.spam->first, m.spam->second};
  for (const auto& f : m.scan) j["scan"].push_back({f.kind, f.detail, f.weight});
  return j.dump();
}

// The listing's quick read (bodies skipped, not parsed) gives the rows of
// the full read with their bodies dropped, and leaves out what it leaves out.
TEST_F(MailStore, ListedRowsMatchTheFullReadWithoutBodies) {
  const char* bodies[] = {
      R"({"uid":7,"from":"a","subject":"s","flags":["\\Seen"],"html":"<p>\"x\"</p>","text":"t","bytes":12})",
      R"({"uid":3,"headers":{"To":"x@y","cc":"c@d","X-A":1},"to":"  ","attachments":["a.pdf",2]})",
      R"({"uid":9,"html":"a","html":"b","text":"c","subject":"twice","subject":"last"})",
      R"({"uid":4,"spam":{"score":1,"source":5},"scan":[{"kind":"k","detail":"d","weight":2}]})",
      R"({"uid":5,"attachment_info":[{"name":"n","magic":"m"},{"name":1}],"content_type":"text/plain"})",
      R"({"u\u0069d":6,"s\u0075bject":"escaped","html":"h"})",
      R"({"uid":2,"text":{"not":"a string"},"html":[1,2]})",
      R"( {"uid" : 8 , "from" : "spaced" } )",
      R"([1,2,3])",
      R"("just text")",
      R"(not json)",
      R"({"uid":1,"from":"cut)",
  };
  std::uint8_t x = 1;
  for (const char* b : bodies) put_json({70, 4, 1, x++}, b);
  auto full = mail::messages(*store, 4);
  // The listing drops both bodies, so they are cleared in the full rows before comparing; the
  // remaining fields and the order must then agree.
  for (auto& m : full) {
    m.html.clear();
    m.text.clear();
  }
  auto listed = mail::listed_messages(*store, 4);
  ASSERT_EQ(listed.size(), full.size());
  for (std::size_t i = 0; i < full.size(); ++i) EXPECT_EQ(row_text(listed[i]), row_text(full[i]));
  // Row by row, as the reader catches up on single writes.
  x = 1;
  for (const char* b : bodies) {
    auto one = mail::listed_row({70, 4, 1, x}, b);
    json j = json::parse(b, nullptr, false);
    // A body gives a row whenever it parses, even if it is an array or a bare string; one that
    // does not parse gives nothing. Both sides must agree on that, or catching up on a write would
    // list other rows than a full read.
    EXPECT_EQ(one.has_value(), !j.is_discarded()) << b;
    if (one) {
      auto m = mail::msg_row({70, 4, 1, x}, j);
      m.html.clear();
      // The search's read keeps the text.
      auto with_text = mail::listed_row({70, 4, 1, x}, b, true);
      ASSERT_TRUE(with_text) << b;
      EXPECT_EQ(row_text(*with_text), row_text(m)) << b;
      m.text.clear();
      EXPECT_EQ(row_text(*one), row_text(m)) << b;
      // A list line's read: its fields as the full read gives them, nothing else.
      auto line = mail::line_row({70, 4, 1, x}, b);
      ASSERT_TRUE(line) << b;
      // Starting from an empty row and copying just the fields a list line shows makes the
      // comparison fail if line_row fills in anything more.
      mail::MsgRow only;
      only.coord = m.coord;
      only.uid = m.uid;
      only.from = m.from;
      only.subject = m.subject;
      only.date = m.date;
      only.flags = m.flags;
      only.scan = m.scan;
      EXPECT_EQ(row_text(*line), row_text(only)) << b;
    } else {
      EXPECT_FALSE(mail::line_row({70, 4, 1, x}, b)) << b;
    }
    // Moving on for unparsable bodies as well keeps x in step with the seats used when the bodies
    // were stored.
    ++x;
  }
}

TEST_F(MailStore, CountsAndUnreadAnswers) {
  put(mail::kAccountsDoc.at, {{"accounts", {{{"id", "w"}, {"user", "Work"}}}}});
  table(json::parse(R"([{"index":1,"name":"INBOX","account":"w"},{"index":2,"name":"Archive","attrs":["Local"]},
                        {"index":3,"name":"Other/INBOX","account":"gone"},{"index":4,"name":"INBOX","account":"w","attrs":["x"]}])"));
  for (std::uint8_t x = 1; x <= 4; ++x) put({70, 1, 1, x}, {{"flags", json::array()}});
  put({70, 1, 1, 5}, {{"flags", {"\\Seen"}}});
  put({70, 3, 1, 1}, json::object());
  // Plane 9 has no folder row, so its message shows up neither in the counts nor in the total.
  put({70, 9, 1, 1}, json::object());  // a plane without a row
  // Row 3 has one message without flags, which counts as unread. Archive is listed with zeros, and
  // row 4 does not appear.
  EXPECT_EQ(mail::counts_json(*store).value(),
            "{\"folders\":[{\"count\":5,\"folder\":1,\"name\":\"INBOX\",\"unread\":4},"
            "{\"count\":0,\"folder\":2,\"name\":\"Archive\",\"unread\":0},"
            "{\"count\":1,\"folder\":3,\"name\":\"Other/INBOX\",\"unread\":1}]}");
  auto s = mail::unread_summary(*store).value();
  // 4 from the INBOX and 1 from folder 3 make 5. Folders without unread mail get no entry, so two
  // remain.
  EXPECT_EQ(s.total, 5u);
  ASSERT_EQ(s.entries.size(), 2u);
  // The account's label goes in front when the account is known. Folder 3 belongs to "gone", which
  // is not among the accounts, so its name stands alone.
  EXPECT_EQ(s.entries[0].dump(), "{\"folder\":1,\"name\":\"Work \xC2\xB7 INBOX\",\"unread\":4}");
  EXPECT_EQ(s.entries[1].dump(), "{\"folder\":3,\"name\":\"Other/INBOX\",\"unread\":1}");

  // The index answers the same and follows writes.
  mail::CountsIndex index;
  EXPECT_EQ(mail::counts_json_from(*store, index.counts(*store)).value(), mail::counts_json(*store).value());
  put({70, 1, 1, 6}, json::object());
  // The same index object is asked again after the write, so it must notice the new message by
  // itself: one more message, without flags and so unread, turns 5 and 4 into 6 and 5.
  EXPECT_EQ(index.counts(*store).at(1), (mail::PlaneCount{6, 5}));
  ASSERT_TRUE(store->delete_record({70, 1, 1, 6}).ok());
  EXPECT_EQ(index.counts(*store).at(1), (mail::PlaneCount{5, 4}));
}

// The index against a full count after each kind of write: new, rewritten
// (unread <-> read), deleted, other planes, a checkpoint between.
TEST_F(MailStore, CountsIndexCatchesUpFromTheWriteJournal) {
  const json unread = {{"flags", json::array()}}, seen = {{"flags", {"\\Seen"}}};
  // Odd seats are unread and even ones read, so the steps below can turn x 2 one way and x 1 the
  // other.
  for (std::uint8_t x = 1; x <= 6; ++x) put({70, 1, 1, x}, x % 2 ? unread : seen);
  mail::CountsIndex index;
  ASSERT_EQ(index.counts(*store), mail::folder_counts(*store));
  // The steps build on one another and share one index: "last of a plane" deletes the message that
  // "new unread" made. A mistake in one step therefore shows in the later ones too, and the first
  // one reported is the place to look.
  struct Step {
    const char* what;
    std::function<void()> write;
  } steps[] = {
      {"new unread", [&] { put({70, 2, 1, 1}, unread); }},
      {"read -> unread", [&] { put({70, 1, 1, 2}, unread); }},
      {"unread -> read", [&] { put({70, 1, 1, 1}, seen); }},
      {"delete", [&] { ASSERT_TRUE(store->delete_record({70, 1, 1, 3}).ok()); }},
      {"last of a plane", [&] { ASSERT_TRUE(store->delete_record({70, 2, 1, 1}).ok()); }},
      {"a document, not mail", [&] { put(mail::kRulesDoc.at, {{"flags", json::array()}}); }},
      {"another plane", [&] { put({3, 1, 1, 1}, unread); }},
      {"checkpoint then write", [&] {
         ASSERT_TRUE(store->checkpoint().ok());
         put({70, 1, 2, 1}, unread);
       }},
      {"undecodable body", [&] { put_raw({70, 1, 2, 2}, "not json"); }},
      {"two writes of one seat", [&] {
         // Both writes happen before the index is asked again, so it must count the seat once and
         // by its last body.
         put({70, 3, 1, 1}, seen);
         put({70, 3, 1, 1}, unread);
       }},
  };
  for (const auto& st : steps) {
    st.write();
    EXPECT_EQ(index.counts(*store), mail::folder_counts(*store)) << st.what;
  }
}

// The highest uid of a plane, as the index keeps it, against a read of
// every message after each kind of write.
TEST_F(MailStore, CountsIndexKeepsTheHighestUid) {
  // The reference reads the uid of all messages in the plane, taking a missing or unreadable one
  // as 0, which also gives 0 for the empty plane 3.
  auto highest = [&](std::uint8_t z) {
    std::uint32_t top = 0;
    for (const auto& at : store->keys())
      if (at.c == 70 && at.z == z) top = std::max(top, mail::msg_uid(*store, at).value_or(0));
    return top;
  };
  put({70, 1, 1, 1}, {{"uid", 40}});
  put({70, 1, 1, 2}, {{"uid", 7}});
  mail::CountsIndex index;
  // The maximum has to be able to fall. In plane 1 it runs 40, then 90, back to 40 when that
  // message is rewritten with uid 8, and to 8 when the 40 is deleted. The broken body with 500
  // changes nothing, and the last write brings 12.
  struct Step {
    const char* what;
    std::function<void()> write;
  } steps[] = {
      {"as counted", [] {}},
      {"a higher uid", [&] { put({70, 1, 1, 3}, {{"uid", 90}}); }},
      {"the highest rewritten lower", [&] { put({70, 1, 1, 3}, {{"uid", 8}}); }},
      {"the highest deleted", [&] { ASSERT_TRUE(store->delete_record({70, 1, 1, 1}).ok()); }},
      {"another plane's", [&] { put({70, 2, 1, 1}, {{"uid", 1000}}); }},
      {"not JSON", [&] { put_json({70, 1, 1, 4}, "{\"uid\":500"); }},
      {"a checkpoint, then a write", [&] {
         ASSERT_TRUE(store->checkpoint().ok());
         put({70, 1, 2, 1}, {{"uid", 12}});
       }},
  };
  for (const auto& st : steps) {
    st.write();
    for (std::uint8_t z : {1, 2, 3}) EXPECT_EQ(index.highest_uid(*store, z), highest(z)) << st.what << " z=" << int(z);
  }
  // Carried over a restart by the saved form, and refused without it.
  std::string text = index.saved_text(*store);
  ASSERT_TRUE(store->flush().ok());
  reopen(key_a());
  mail::CountsIndex again;
  ASSERT_TRUE(again.take_saved(*store, text));
  for (std::uint8_t z : {1, 2}) EXPECT_EQ(again.highest_uid(*store, z), highest(z));
  auto without = json::parse(text);
  without.erase("uids");
  // A saved text without its uids is refused as a whole; taking it would leave the highest uid
  // unknown, and imports number new messages from it.
  EXPECT_FALSE(mail::CountsIndex().take_saved(*store, without.dump()));
  auto foreign = json::parse(text);
  // This names a seat in plane 9 where the store has no message, so the entry cannot belong to
  // this store.
  foreign["uids"].push_back(json::array({Czyx{70, 9, 9, 9}.key(), 3}));
  EXPECT_FALSE(mail::CountsIndex().take_saved(*store, foreign.dump()));
}

// The saved index is taken up only for the store exactly as it was saved;
// anything else (another writer, a crash after more writes, another store
// with the same write number) reads the store again, and the counts are
// right either way.
TEST_F(MailStore, SavedCountsAreTakenOnlyForTheStoreAsSaved) {
  const json unread = {{"flags", json::array()}}, seen = {{"flags", {"\\Seen"}}};
  auto seed = [&] {
    // Small but mixed: two unread and two read messages in plane 1 and one unread in plane 2, so
    // that each case has something of either kind to change or remove.
    for (std::uint8_t x = 1; x <= 4; ++x) put({70, 1, 1, x}, x % 2 ? unread : seen);
    put({70, 2, 1, 1}, unread);
  };
  // A fresh index reads the store and gives its saved form; the flush then puts the same state on
  // disk, so text and file describe the same moment until a case changes one of them.
  auto saved = [&] {
    mail::CountsIndex index;
    std::string text = index.saved_text(*store);
    EXPECT_TRUE(store->flush().ok());
    return text;
  };
  auto as_engine = [&](const std::function<void(tovustore::durable::DurableStore&)>& write) {
    // The test's own handle is closed before the file is opened in engine mode. The engine's
    // handle ends with this function, so each case calls reopen() afterwards to get its store
    // back.
    store.reset();
    auto e = tovustore::durable::DurableStore::open(dir_ + "/store.img", tovustore::durable::StoreMode::Engine);
    ASSERT_TRUE(e.ok()) << e.error().display();
    write(*e);
  };
  struct Case {
    const char* what;
    std::function<std::string()> between;  // after the save; returns the text to offer
    bool taken;
  } cases[] = {
      {"unchanged", [&] { auto t = saved(); reopen(key_a()); return t; }, true},
      {"written after the reopen", [&] {
         auto t = saved();
         reopen(key_a());
         // The same kind of write is accepted here and refused in "more writes, then a close".
         // What matters is whether the store was as saved when it was opened; later writes are
         // followed by the index.
         put({70, 1, 1, 1}, seen);
         put({70, 2, 1, 2}, unread);
         return t;
       }, true},
      {"checkpointed after the save", [&] {
         auto t = saved();
         // A checkpoint changes how the store lies on disk but not its messages, so the saved
         // counts still hold.
         EXPECT_TRUE(store->checkpoint().ok());
         reopen(key_a());
         return t;
       }, true},
      {"the engine wrote", [&] {
         auto t = saved();
         as_engine([&](auto& e) {
           tovucoords::TovuHeader h;
           std::string b = "{\"flags\":[]}";
           ASSERT_TRUE(e.put_record({70, 2, 1, 3}, h, atrest::view(b)).ok());
         });
         reopen(key_a());
         return t;
       }, false},
      {"the engine deleted", [&] {
         auto t = saved();
         as_engine([&](auto& e) { ASSERT_TRUE(e.delete_durable({70, 1, 1, 1}).ok()); });
         reopen(key_a());
         return t;
       }, false},
      {"more writes, then a close", [&] {
         auto t = saved();
         put({70, 1, 1, 1}, seen);
         reopen(key_a());
         return t;
       }, false},
      {"another history, same number", [&] {
         auto t = saved();
         // Same write number, other messages: delete one, write another.
         EXPECT_TRUE(store->delete_record({70, 1, 1, 4}).ok());
         put({70, 1, 1, 9}, unread);
         auto moved = json::parse(t);
         // The write number is made to match by hand, so it alone cannot give the change away; the
         // text still lists x 4, which is deleted, and lacks x 9.
         moved["seq"] = store->store().last_seq();
         reopen(key_a());
         return moved.dump();
       }, false},
      {"not JSON", [&] { reopen(key_a()); return std::string("{\"seq\":"); }, false},
      {"a key off the mail plane", [&] {
         auto t = json::parse(saved());
         t["read"].push_back(Czyx{3, 1, 1, 1}.key());
         reopen(key_a());
         return t.dump();
       }, false},
      {"a key twice", [&] {
         auto t = json::parse(saved());
         // The key then stands under both "unread" and "read", and taking it would count one
         // message twice.
         t["read"].push_back(t["unread"][0]);
         reopen(key_a());
         return t.dump();
       }, false},
  };
  for (const auto& c : cases) {
    // Each case needs a new store, so the fixture is torn down and set up by hand inside the one
    // test. The lambdas reach the store through the fixture and therefore see the new one.
    TearDown();
    SetUp();
    seed();
    std::string text = c.between();
    mail::CountsIndex index;
    EXPECT_EQ(index.take_saved(*store, text), c.taken) << c.what;
    // Refusing the text must leave the index usable: it then counts from the store and arrives at
    // the same numbers.
    EXPECT_EQ(index.counts(*store), mail::folder_counts(*store)) << c.what;
  }
}

// An empty argument leaves its header out. One name is written with capitals and one without, so
// the tests using this helper also cover reading header names in any letter case.
json list_msg(const std::string& list_id, const std::string& post, const std::string& date) {
  json h = json::object();
  if (!list_id.empty()) h["List-Id"] = list_id;
  if (!post.empty()) h["list-post"] = post;
  return {{"headers", h}, {"date", date}};
}

TEST_F(MailStore, NewsletterLists) {
  for (std::uint8_t x = 1; x <= 3; ++x) put({70, 3, 1, x}, list_msg("Small <small.x.org>", "<mailto:small@x.org>", "1"));
  for (std::uint8_t x = 1; x <= 5; ++x) put({70, 1, 1, x}, list_msg("Big <big.x.org>", "<mailto:big@x.org>", "2"));
  // A sixth message of the big list, in another folder and with a later date, shows that a list is
  // gathered across folders and keeps its latest date.
  put({70, 3, 2, 1}, list_msg("Big <big.x.org>", "<mailto:big@x.org>", "3"));
  put({70, 2, 1, 1}, {{"headers", {{"precedence", "bulk"}}}});
  put({70, 2, 1, 2}, {{"headers", {{"precedence", "bulk"}, {"from", "other@y"}}}});
  put({70, 2, 1, 3}, {{"headers", "not an object"}, {"date", "9"}});
  put(mail::kRulesDoc.at, {{"headers", {{"precedence", "bulk"}}}});  // a document, not mail
  auto lists = mail::mail_lists(*store);
  // Lists come with the most messages first: 6, 3 and 2. A list's key is the address it is posted
  // to, not its List-Id. Bulk mail that names no list is gathered under one key whoever sent it,
  // and headers that are not an object are passed over.
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_EQ(lists[0].key, "big@x.org");
  EXPECT_EQ(lists[0].count, 6u);
  EXPECT_EQ(lists[0].folders, (std::vector<std::uint8_t>{1, 3}));
  EXPECT_EQ(lists[0].last_date, "3");
  EXPECT_EQ(lists[1].key, "small@x.org");
  EXPECT_EQ(lists[2].key, "#bulk mail");
  EXPECT_EQ(lists[2].count, 2u);
}

// The number of lists the counts index keeps (for the mail page's link),
// against the lists page's full read after each kind of write, and carried
// over a restart by the saved counts.
TEST_F(MailStore, CountsIndexKeepsTheNumberOfLists) {
  mail::CountsIndex index;
  EXPECT_EQ(index.list_count(*store), 0u);
  // One index lives through all the steps. Deleting one of two messages must keep the list and
  // deleting the second must drop it, so it is not enough to remember which lists were seen. A
  // body text that looks like a list header does not count.
  struct Step {
    const char* what;
    std::function<void()> write;
  } steps[] = {
      {"a list message", [&] { put({70, 1, 1, 1}, list_msg("Big <big.x.org>", "<mailto:big@x.org>", "1")); }},
      {"another of the same list", [&] { put({70, 2, 1, 1}, list_msg("Big <big.x.org>", "<mailto:big@x.org>", "2")); }},
      {"another list, header names in capitals", [&] {
         put({70, 1, 1, 2}, {{"headers", {{"LIST-ID", "Small <small.x.org>"}}}});
       }},
      {"bulk mail", [&] { put({70, 1, 1, 3}, {{"headers", {{"Precedence", "bulk"}}}}); }},
      {"no list", [&] { put({70, 1, 1, 4}, {{"headers", {{"from", "a@b"}}}, {"text", "list-id: x"}}); }},
      {"a list message rewritten without its list", [&] { put({70, 1, 1, 2}, {{"headers", json::object()}}); }},
      {"one of two deleted", [&] { ASSERT_TRUE(store->delete_record({70, 1, 1, 1}).ok()); }},
      {"the last one deleted", [&] { ASSERT_TRUE(store->delete_record({70, 2, 1, 1}).ok()); }},
      {"a document, not mail", [&] { put(mail::kRulesDoc.at, {{"headers", {{"precedence", "list"}}}}); }},
  };
  for (const auto& st : steps) {
    st.write();
    EXPECT_EQ(index.list_count(*store), mail::mail_lists(*store).size()) << st.what;
  }
  put({70, 3, 1, 1}, list_msg("Big <big.x.org>", "<mailto:big@x.org>", "1"));
  std::string text = index.saved_text(*store);
  ASSERT_TRUE(store->flush().ok());
  reopen(key_a());
  mail::CountsIndex again;
  ASSERT_TRUE(again.take_saved(*store, text));
  // After the steps just the bulk message is left as a list, and the message added above brings
  // back the big one, which makes 2.
  EXPECT_EQ(again.list_count(*store), 2u);
  auto without = json::parse(text);
  // As with the uids, a saved text without this part is refused whole instead of being read as no
  // lists.
  without.erase("lists");
  EXPECT_FALSE(mail::CountsIndex().take_saved(*store, without.dump()));
}

// A file without a "From " line is one message, unless it has nothing but line breaks. With such
// lines each one starts a message, with or without a blank line before it; what precedes the first
// is dropped, and so are empty messages. "From:" with a colon does not split, nor does a bare
// "From " at the very end. Quoted lines keep their ">" at this stage.
TEST(ImportSplit, Table) {
  struct {
    std::string file;
    std::vector<std::string> messages;
  } cases[] = {
      {"Subject: one\n\nbody\n", {"Subject: one\n\nbody\n"}},
      {"\n\r\n\n", {}},
      {"", {}},
      {"   ", {"   "}},
      {"From a\nA: 1\n\nx\n\nFrom b\nB: 2\n\ny\n\nFrom c\nC: 3\n", {"A: 1\n\nx\n\n", "B: 2\n\ny\n\n", "C: 3\n"}},
      {"From a\nA: 1\n\nFrom ", {"A: 1\n\nFrom "}},
      {"From a\nA: 1\n\nFrom b", {"A: 1\n\n"}},
      {"From a\nA: 1\nFrom: x\n\nFrom the body\nmore\n", {"A: 1\nFrom: x\n\n", "more\n"}},
      {"junk before\nFrom a\nA: 1\n", {"A: 1\n"}},
      {"From a\n \t\r\n\nFrom b\nB\n", {"B\n"}},
      {"From a\n>From quoted\n", {">From quoted\n"}},
  };
  for (const auto& c : cases) {
    auto got = mail::split_messages(c.file);
    std::vector<std::string> s(got.begin(), got.end());
    EXPECT_EQ(s, c.messages) << c.file;
  }
}

// Messages as they were, put into an mbox as a writer quotes them (one
// ">" more on every line of ">"s followed by "From "), then read back.
TEST(MailImport, AnMboxGivesBackTheMessagesAsTheyWereBeforeQuoting) {
  auto quote = [](const std::string& msg) {
    std::string out;
    std::size_t pos = 0;
    while (pos < msg.size()) {
      // When there is no further line break, find gives npos and the minimum turns that into the
      // last character, so a final line without a break is still copied in full.
      std::size_t end = std::min(msg.find('\n', pos), msg.size() - 1) + 1;
      std::string line = msg.substr(pos, end - pos);
      std::size_t marks = line.find_first_not_of('>');
      // The marks are skipped to find the word behind them: ">From an" becomes ">>From an", while
      // "Fromage" and "> From" do not match and stay as they are.
      if (marks != std::string::npos && line.compare(marks, 5, "From ") == 0) out += '>';
      out += line;
      pos = end;
    }
    return out;
  };
  const std::vector<std::string> msgs = {
      "Subject: a\n\nFrom here on\n>From an escaped line\n>>From twice\n",
      "Subject: b\r\n\r\n>not a From line\r\nFrom the start\r\nFromage\r\n> From with a blank\r\n",
      "Subject: c\n\n>>>From deep\nlast line without a break\n>From ",
  };
  std::string mbox;
  // The line break after each message is the blank line an mbox writer puts before the next "From
  // " line. It comes back as part of the message, so the comparison below adds it.
  for (const auto& m : msgs) mbox += "From someone@example.org Tue Dec 15 10:00:00 2026\n" + quote(m) + "\n";
  auto back = mail::file_messages(mbox);
  ASSERT_EQ(back.size(), msgs.size());
  for (std::size_t i = 0; i < msgs.size(); ++i) EXPECT_EQ(back[i], msgs[i] + "\n") << i;
  // An .eml file is no mbox: its lines stay as they are.
  EXPECT_EQ(mail::file_messages("Subject: d\n\n>From kept\n"), std::vector<std::string>{"Subject: d\n\n>From kept\n"});
}

// Ends in a line break, so a "From " line can be put straight after it in the mailboxes below.
const char kPlain[] =
    "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: hello\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
    "\r\nsee https://example.org/x\r\n";

TEST_F(MailStore, ImportIntoImportedThenContinueSeatsAndUids) {
  std::string mbox = std::string("From a\n") + kPlain + "From b\nSubject:  \n\nno subject\n";
  auto r = mail::import_messages(*store, mbox, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->written, 2u);
  EXPECT_EQ(r->z, 1);
  EXPECT_EQ(body(mail::kFolderDoc.at), "[{\"attrs\":[\"Local\"],\"index\":1,\"name\":\"Imported\"}]");
  auto first = json::parse(body({70, 1, 1, 1}));
  EXPECT_EQ(first["uid"], 1);
  EXPECT_EQ(first["from"], "Ann <ann@example.org>");
  EXPECT_EQ(first["subject"], "hello");
  EXPECT_EQ(first["flags"], json::array({"Seen"}));
  // The spam key is written with a null value, whereas an empty list of findings or attachment
  // details is left out altogether. The list of keys below fixes this shape for the readers of
  // stored mail.
  EXPECT_TRUE(first["spam"].is_null());
  EXPECT_FALSE(first.contains("attachment_info"));
  EXPECT_FALSE(first.contains("scan"));
  EXPECT_FALSE(first.contains("src_account"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : first.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"attachments", "bytes", "content_type", "date", "flags", "from", "headers",
                                            "html", "raw_sha256", "spam", "subject", "text", "uid"}));
  // Digest and size are taken over the message without its "From a" line and with its CR LF breaks
  // unchanged.
  EXPECT_EQ(first["raw_sha256"], mail::raw_digest(kPlain));
  EXPECT_EQ(first["bytes"], std::string(kPlain).size());
  EXPECT_EQ(store->get_record({70, 1, 1, 1})->first.title, "hello");
  EXPECT_EQ(store->get_record({70, 1, 1, 2})->first.title, "(imported message)");
  EXPECT_EQ(store->get_record({70, 1, 1, 2})->first.doc_type, "mail-msg");

  // Into a local plane whose highest seat is 10 and highest uid 500.
  table(json::parse(R"([{"index":1,"name":"Imported","attrs":["Local"]},{"index":5,"name":"Mine","attrs":["Local"]}])"));
  // x 11 is seat 10 and x 2 is seat 1. The gap between them shows that new messages go behind the
  // highest seat, to x 12 and 13, with uids 501 and 502.
  put({70, 5, 1, 11}, {{"uid", 500}});
  put({70, 5, 1, 2}, {{"uid", 3}});
  mail::ImportOptions to5;
  to5.target = 5;
  r = mail::import_messages(*store, mbox, to5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->z, 5);
  EXPECT_FALSE(r->redirected_from);
  EXPECT_EQ(json::parse(body({70, 5, 1, 12}))["uid"], 501);
  EXPECT_EQ(json::parse(body({70, 5, 1, 13}))["uid"], 502);
  // The same from the counts index, which follows the writes just made.
  // The same file again adds nothing: the plane holds those very messages.
  r = mail::import_messages(*store, mbox, to5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->written, 0u);
  EXPECT_EQ(r->skipped_same, 2u);
  mail::CountsIndex index;
  // The callback spares the import a read of all messages in the plane. It refers to the local
  // index, so that index has to live as long as these options are used.
  to5.highest_uid = [&](std::uint8_t z) { return index.highest_uid(*store, z); };
  const std::string other = "From a\nSubject: other\n\none\nFrom b\nSubject: more\n\ntwo\n";
  r = mail::import_messages(*store, other, to5);
  ASSERT_TRUE(r.ok());
  // The skipped import used up no seats or uids: the next message is at x 14 with uid 503.
  EXPECT_EQ(json::parse(body({70, 5, 1, 14}))["uid"], 503);
  EXPECT_EQ(json::parse(body({70, 5, 1, 15}))["uid"], 504);
  r = mail::import_messages(*store, "From a\nSubject: third\n\none\nFrom b\nSubject: fourth\n\ntwo\n", to5);
  ASSERT_TRUE(r.ok());
  // The first message of this file took x 16 and uid 505. The index must already know of 504 from
  // the import just before, or the numbers would repeat.
  EXPECT_EQ(json::parse(body({70, 5, 1, 17}))["uid"], 506);
  EXPECT_EQ(mail::import_messages(*store, "\n\n", {}).error(), "the file holds no messages");
}

TEST_F(MailStore, ImportIntoAServerFolderGoesToTheAccountsLocalFolder) {
  table(json::parse(R"([{"index":1,"name":"imported","account":"z","attrs":[]},
                        {"index":3,"name":"INBOX","account":"a1","attrs":["\\HasNoChildren"]}])"));
  put({70, 3, 1, 1}, {{"uid", 40}, {"src_account", "a1"}, {"src_folder", "INBOX"}});
  mail::ImportOptions opts;
  opts.target = 3;
  auto r = mail::import_messages(*store, kPlain, opts);
  ASSERT_TRUE(r.ok()) << r.error();
  // The caller learns the name of the folder it asked for, so the page can say that the messages
  // went elsewhere.
  EXPECT_EQ(r->redirected_from, "INBOX");
  EXPECT_EQ(r->z, 4);
  EXPECT_EQ(body({70, 3, 1, 2}), "<absent>");  // nothing in the server plane
  // The uid starts at 1 in the new plane; the server folder's 40 belongs to another numbering.
  EXPECT_EQ(json::parse(body({70, 4, 1, 1}))["uid"], 1);
  auto rows = mail::folder_table_rows(*store).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].dump(), "{\"account\":\"a1\",\"attrs\":[\"Local\"],\"index\":4,\"name\":\"Imported\"}");
  // The same folder is used again. Without a target the first folder named
  // Imported is the server folder of account z: that account's local
  // Imported folder takes the messages.
  EXPECT_EQ(mail::import_messages(*store, kPlain, opts)->z, 4);
  auto untargeted = mail::import_messages(*store, kPlain, {});
  EXPECT_EQ(untargeted->z, 5);
  EXPECT_EQ(untargeted->redirected_from, "imported");
  EXPECT_EQ(mail::folder_table_rows(*store).value()[3]["account"], "z");
}

TEST_F(MailStore, ImportBoundsSkipAndCount) {
  // The body alone is as long as the limit, so the subject line in front pushes the message over
  // it.
  std::string big = "Subject: big\n\n" + std::string(mail::kMaxImportMessageBytes, 'a');
  std::string mbox = "From a\n" + std::string(kPlain) + "From b\n" + big + "\nFrom c\n" + kPlain;
  auto r = mail::import_messages(*store, mbox, {});
  ASSERT_TRUE(r.ok());
  // The large message is left out and counted, and the one after it is still imported.
  EXPECT_EQ(r->written, 2u);
  EXPECT_EQ(r->skipped_large, 1u);

  mail::ImportOptions late;
  // The deadline has already passed when the import starts, so all three messages are skipped, the
  // large one among them. That is reported by count, not as an error.
  late.deadline = std::chrono::steady_clock::now();
  r = mail::import_messages(*store, mbox, late);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->written, 0u);
  EXPECT_EQ(r->skipped_time, 3u);

  // A plane with only one free seat left.
  put({70, 7, 255, 253}, json::object());
  mail::ImportOptions to7;
  to7.target = 7;
  r = mail::import_messages(*store, "From a\nA: 1\nFrom b\nB: 2\n", to7);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->written, 1u);
  EXPECT_EQ(r->skipped_full, 1u);
  EXPECT_EQ(body({70, 7, 255, 254}).substr(0, 1), "{");
}

// The disk fills up in the middle of a file: the messages written before
// stay, the import says how many, and nothing after the failure is tried.
TEST_F(MailStore, ImportFailingMidFileKeepsAndCountsWhatItWrote) {
  namespace td = tovustore::durable;
  // The folder is made before any fault is set; otherwise writing the folder table would use up
  // one of the allowed writes.
  auto z = mail::imported_folder_z(*store);
  ASSERT_TRUE(z.ok());
  std::string mbox;
  for (int i = 0; i < 6; ++i) mbox += "From x\nSubject: m" + std::to_string(i) + "\n\nbody\n";
  struct Case {
    int writes_allowed;
  } cases[] = {{3}, {0}};
  for (const auto& k : cases) {
    const auto before = mail::messages(*store, *z).size();
    // The counter is shared by pointer because the hook is stored outside this scope and may be
    // copied; all copies must count down the same number.
    auto left = std::make_shared<std::atomic<int>>(k.writes_allowed);
    const std::string files = dir_ + "/store.";
    td::set_fault_hook([left, files](td::FileOp op, const std::string& path, std::size_t) {
      td::FaultAction a;
      // fetch_sub gives the value before the subtraction. With 3 allowed it yields 3, 2 and 1 for
      // writes that pass, then 0, which fails as a full disk. The path check keeps writes to files
      // outside this store from being counted.
      if (op == td::FileOp::Write && path.rfind(files, 0) == 0 && left->fetch_sub(1) <= 0) a.fail_errno = ENOSPC;
      return a;
    });
    auto r = mail::import_messages(*store, mbox, {});
    // The hook is global, so it is removed before the first ASSERT: a failing ASSERT leaves the
    // test at once, and the fault would stay on for the tests that follow.
    td::set_fault_hook(nullptr);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->written, std::uint64_t(k.writes_allowed));
    ASSERT_TRUE(r->failure.has_value());
    // In the second case m0 to m2 are already in the folder and are skipped as the same messages,
    // so m3 is the first write tried, and it fails.
    EXPECT_EQ(mail::messages(*store, *z).size(), before + k.writes_allowed);
    const std::string note = mail::import_failure_note(*r->failure, r->written);
    EXPECT_EQ(note.rfind("import failed: " + *r->failure, 0), 0u) << note;
    // With nothing kept the note uses a sentence of its own instead of a count of 0.
    EXPECT_NE(note.find(k.writes_allowed ? std::to_string(k.writes_allowed) + " message(s) of this upload were kept"
                                         : "no message of this upload was kept"),
              std::string::npos)
        << note;
  }
}

TEST_F(MailStore, ImportedFolderFullOrReused) {
  table(json::parse(R"([{"index":254,"name":"x"}])"));
  EXPECT_EQ(mail::import_messages(*store, kPlain, {}).error(), "the folder table is full");
  // The delimiter J is needed because "Sent (q)" followed by its quote contains the characters
  // that would end a plain raw string.
  table(json::parse(R"J([{"index":1,"name":"a","account":"q","attrs":[]},{"index":5,"name":"Sent (q)","attrs":["Local"]}])J"));
  // Neither row is called Imported, so one is added behind the highest index, 5 + 1 = 6, and the
  // table grows to three rows.
  EXPECT_EQ(*mail::imported_folder_z(*store), 6);
  EXPECT_EQ(mail::folder_table_rows(*store).value().size(), 3u);
}

}  // namespace
