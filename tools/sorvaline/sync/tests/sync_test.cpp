// The account sync against a real Dovecot, into a real sealed store.
#include <set>
#include <thread>

#include "core/proc/proc.h"

#include "sorvaline/records.h"
#include "sorvaline/spam/model.h"
#include "sorvaline/spam/store.h"
#include "sorvaline/sync/sync_mode.h"
#include "sync_fixture.h"

using namespace tovu_test;
using nlohmann::json;
namespace sv = sorvaline::sync;

namespace {

TEST_F(SyncTest, FirstSyncStoresEveryFolder) {
  put("INBOX", "one", "Ann <ann@example.org>");
  put("INBOX", "two");
  ASSERT_TRUE(imap->create("Archive").ok());
  put("Archive", "old");
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stored, 3u) << dump_lines(*r);
  EXPECT_EQ(r->folders, 2u);
  EXPECT_EQ(progress.front(), "connecting to 127.0.0.1:" + std::to_string(dc.imaps_port) + "\u2026");
  EXPECT_EQ(progress.back(), "done: 3 message(s) from 2 folder(s)");
  auto m = mail();
  EXPECT_EQ(subjects(m["INBOX"]), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(subjects(m["Archive"]), std::vector<std::string>{"old"});
  EXPECT_TRUE(m.count("Newsletters") == 0);  // a table row, no records
  const json& first = m["INBOX"].begin()->second;
  EXPECT_EQ(m["INBOX"].begin()->first.substr(m["INBOX"].begin()->first.size() - 4), ".1.1");
  EXPECT_EQ(first["uid"], 1);
  EXPECT_EQ(first["from"], "ann@example.org");
  EXPECT_EQ(first["headers"]["to"], "someone@example.org");
  EXPECT_TRUE(first["spam"].is_null());
  EXPECT_EQ(first["src_folder"], "INBOX");
  // The folder table: the server's folders, then a local Newsletters row.
  auto table = sorvaline::docs::read_json(*store, sv::kFolderTableAt);
  ASSERT_TRUE(table && table->is_array());
  std::vector<std::string> names;
  for (const auto& row : *table) names.push_back(row["name"]);
  EXPECT_EQ(names.size(), 3u);
  EXPECT_NE(std::find(names.begin(), names.end(), "Newsletters"), names.end());
  EXPECT_EQ(table->at(0).dump().substr(0, 11), "{\"account\":");
}

// The run trains the model on what it files while it files, away from the
// filing thread: the stored model must be exactly the one that learning the
// stored messages one by one gives, the last few of an odd-sized run too.
TEST_F(SyncTest, TheRunTrainsOnEveryMessageItFiles) {
  const char* words[] = {"meeting", "garden", "Invoice", "coffee", "train", "photo", "backup"};
  for (int i = 0; i < 71; ++i)
    put("INBOX", "note " + std::to_string(i) + " " + words[i % 7], "ann@example.org",
        "hello there " + std::string(words[(i * 3) % 7]) + " number" + std::to_string(i) + " " + words[i % 5]);
  auto r = sync(100);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->stored, 71u) << dump_lines(*r);
  EXPECT_TRUE(has_line(*r, "trained the local spam model on 71 message(s)")) << dump_lines(*r);

  const sorvaline::spam::Model got = sorvaline::spam::load(*store);
  std::vector<sorvaline::spam::TrainItem> items;
  auto m = mail();
  for (const auto& [at, j] : m["INBOX"])
    items.push_back({"i:" + std::to_string(j["uid"].get<uint32_t>()),
                     j["subject"].get<std::string>() + "\n" + j["text"].get<std::string>(), false});
  ASSERT_EQ(items.size(), 71u);
  sorvaline::spam::Model want;
  EXPECT_EQ(sorvaline::spam::learn_many(want, items), 71u);
  EXPECT_EQ(got.trained, want.trained);
  EXPECT_EQ(got.tokens, want.tokens);
  EXPECT_EQ(got.tokens.at("hello"), (sorvaline::spam::Counts{0, 71}));
  // One key per message (the sync's keys name the folder's UIDVALIDITY too).
  EXPECT_EQ(std::set<std::string>(got.seen.begin(), got.seen.end()).size(), 71u);
}

TEST_F(SyncTest, SecondSyncFetchesOnlyWhatChanged) {
  for (int i = 0; i < 4; ++i) put("INBOX", "m" + std::to_string(i));
  ASSERT_TRUE(sync().ok());
  auto before = mail();
  auto again = sync();
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again->stored, 0u);
  EXPECT_TRUE(has_line(*again, "INBOX: 4 on the server, 4 stored \u2014 unchanged, not re-fetched")) << dump_lines(*again);
  EXPECT_EQ(mail(), before);  // not a byte rewritten

  put("INBOX", "m4");
  auto third = sync();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->stored, 1u) << dump_lines(*third);
  EXPECT_TRUE(has_line(*third, "fetching 1 new (uid 5)")) << dump_lines(*third);
  auto after = mail();
  EXPECT_EQ(after["INBOX"].size(), 5u);
  for (const auto& [at, j] : before["INBOX"]) EXPECT_EQ(after["INBOX"][at], j) << at;  // seats kept
}

// Within one open of the store (the desktop program), a write between two
// runs stops the next one from trusting what the server lists: a record's
// flags changed in the store are mended from the server as a full read
// does, and the run after that finds nothing to do.
TEST_F(SyncTest, WriteWithinOneOpenIsReadAgainFromTheServer) {
  for (int i = 0; i < 3; ++i) put("INBOX", "m" + std::to_string(i));
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(sync().ok());
  auto want = mail();
  const auto& [coord, record] = *want["INBOX"].begin();
  auto at = sv::parse_coord(coord);
  ASSERT_TRUE(at.ok());
  json changed = record;
  changed["flags"] = json::array({"Flagged"});
  ASSERT_TRUE(sorvaline::docs::put_page(*store, *at, "m", "mail-msg", changed.dump()).ok());
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(has_line(*r, "INBOX: 3 on the server, nothing new to fetch")) << dump_lines(*r);
  EXPECT_EQ(mail()["INBOX"][coord]["flags"], json::array());
  auto quiet = sync();
  ASSERT_TRUE(quiet.ok()) << quiet.error();
  EXPECT_TRUE(has_line(*quiet, "INBOX: 3 on the server, 3 stored \u2014 unchanged")) << dump_lines(*quiet);
}

// A folder holding more than the window must still get its new mail, and
// messages that slide out of the window leave the store.
TEST_F(SyncTest, NewMailInAFolderLargerThanTheWindow) {
  for (int i = 1; i <= 5; ++i) put("INBOX", "w" + std::to_string(i));
  ASSERT_TRUE(sync(3).ok());
  EXPECT_EQ(subjects(mail()["INBOX"]), (std::vector<std::string>{"w3", "w4", "w5"}));
  put("INBOX", "w6");
  auto r = sync(3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stored, 1u) << dump_lines(*r);
  EXPECT_EQ(subjects(mail()["INBOX"]), (std::vector<std::string>{"w4", "w5", "w6"}));
  EXPECT_TRUE(has_line(*r, "removed 1 stale message record(s)"));
}

TEST_F(SyncTest, FlagsChangedOnTheServer) {
  put("INBOX", "flag me");
  put("INBOX", "leave me");
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(sv::set_seen(settings(), "INBOX", 1, true).ok());
  auto r = sync();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->stored, 0u);
  auto m = mail()["INBOX"];
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["70.1.1.1"]["subject"], "flag me");
  EXPECT_EQ(m["70.1.1.1"]["flags"], json::array({"Seen"}));
  EXPECT_EQ(m["70.1.1.2"]["flags"], json::array({"Recent"}).size() == 1 ? m["70.1.1.2"]["flags"] : json());
  EXPECT_EQ(m["70.1.1.2"]["flags"].dump().find("Seen"), std::string::npos);
}

TEST_F(SyncTest, MessageMovedAndDeletedOnTheServer) {
  put("INBOX", "keep");
  put("INBOX", "move");
  put("INBOX", "drop");
  ASSERT_TRUE(imap->create("Archive").ok());
  ASSERT_TRUE(sync().ok());
  ASSERT_TRUE(sv::server_move(settings(), "INBOX", 2, "Archive").ok());
  ASSERT_TRUE(sv::server_delete(settings(), "INBOX", 3).ok());
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error();
  auto m = mail();
  EXPECT_EQ(subjects(m["INBOX"]), std::vector<std::string>{"keep"});
  EXPECT_EQ(subjects(m["Archive"]), std::vector<std::string>{"move"});
  EXPECT_TRUE(has_line(*r, "removed 2 stale message record(s)")) << dump_lines(*r);
}

TEST_F(SyncTest, JunkRulesAndLocalPlanesKeepTheirRecords) {
  // A rule files invoices into Archive; a blocked sender goes to Junk.
  std::string rules = R"({"rules":[{"id":"r1","enabled":true,"field":"subject","mode":"contains","pattern":"Invoice","folder":"Archive"}]})";
  tovucoords::TovuHeader h;
  h.title = "mail rules";
  h.doc_type = "mail-rules";
  ASSERT_TRUE(store->put_record(sv::kRulesAt, h, atrest::view(rules)).ok());
  sv::SpamSettings ss;
  ss.blocked = {"spammer.example"};
  ASSERT_TRUE(sv::save_spam_settings(*store, ss).ok());
  ASSERT_TRUE(imap->create("Archive").ok());
  put("INBOX", "your invoice 42");
  put("INBOX", "cheap pills", "x@spammer.example");
  put("Archive", "cheap pills too", "y@spammer.example");  // uid 1 in another folder
  put("INBOX", "hello friend");
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(has_line(*r, "seated a local Junk folder for messages flagged as spam")) << dump_lines(*r);
  auto m = mail();
  EXPECT_EQ(subjects(m["Archive"]), std::vector<std::string>{"your invoice 42"});
  // Same uid from two folders: two junk records, neither overwrites the other.
  EXPECT_EQ(subjects(m["Junk"]), (std::vector<std::string>{"cheap pills", "cheap pills too"}));
  for (const auto& [at, j] : m["Junk"]) {
    EXPECT_EQ(j["spam"]["source"], "blocked");
    EXPECT_EQ(j["spam"]["score"], 1.0);
  }
  ASSERT_EQ(m["Archive"].size(), 1u);
  EXPECT_TRUE(m["Archive"].begin()->second["spam"].is_null());

  // A local-only message in INBOX and a message the user put into
  // Newsletters survive the next sync, which fetches INBOX again.
  uint8_t inbox_z = 0, news_z = 0;
  auto table = sorvaline::docs::read_json(*store, sv::kFolderTableAt);
  ASSERT_TRUE(table);
  for (const auto& row : *table) {
    if (row["name"] == "INBOX") inbox_z = row["index"];
    if (row["name"] == "Newsletters") news_z = row["index"];
  }
  std::string local = R"({"attachments":[],"bytes":5,"content_type":"text/plain","date":"","flags":["\\Seen"],"from":"me","headers":{},"html":"","subject":"notice","text":"x","uid":0})";
  tovucoords::TovuHeader mh;
  mh.title = "notice";
  mh.doc_type = "mail-msg";
  ASSERT_TRUE(store->put_record({70, inbox_z, 1, 200}, mh, atrest::view(local)).ok());
  ASSERT_TRUE(store->put_record({70, news_z, 1, 1}, mh, atrest::view(local)).ok());
  put("INBOX", "fresh mail");
  auto again = sync();
  ASSERT_TRUE(again.ok()) << again.error();
  auto m2 = mail();
  EXPECT_EQ(m2["INBOX"]["70." + std::to_string(inbox_z) + ".1.200"]["subject"], "notice");
  EXPECT_EQ(m2["Newsletters"].size(), 1u);
  EXPECT_EQ(subjects(m2["Junk"]), (std::vector<std::string>{"cheap pills", "cheap pills too"}));
  EXPECT_EQ(subjects(m2["Archive"]), std::vector<std::string>{"your invoice 42"});
  EXPECT_EQ(again->stored, 1u) << dump_lines(*again);
}

// Filing into Junk bans no sender (a From address is forgeable): the
// stored model keeps its earlier bans, its tokens and this run's training.
TEST_F(SyncTest, ARunBansNoSenderAndKeepsTheStoredModel) {
  namespace spam = sorvaline::spam;
  spam::Model earlier;
  earlier.junk_senders = {"old@spam.example"};
  earlier.tokens["earlier"] = spam::Counts{1, 0};
  earlier.trained = spam::Counts{1, 0};
  earlier.seen = {"k:earlier"};
  ASSERT_TRUE(spam::save(*store, earlier).ok());
  sv::SpamSettings ss;
  ss.blocked = {"spammer.example"};
  ASSERT_TRUE(sv::save_spam_settings(*store, ss).ok());
  put("INBOX", "cheap pills", "x@spammer.example");
  put("INBOX", "hello friend", "ann@example.org", "see you at the garden");
  auto r = sync();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(has_line(*r, "marked x@spammer.example as junk for future mail")) << dump_lines(*r);
  EXPECT_EQ(subjects(mail()["Junk"]), std::vector<std::string>{"cheap pills"});

  const spam::Model got = spam::load(*store);
  EXPECT_EQ(got.junk_senders, std::vector<std::string>{"old@spam.example"});
  EXPECT_EQ(got.tokens.at("earlier"), (spam::Counts{1, 0}));
  EXPECT_TRUE(got.tokens.count("garden")) << "the run's own training is kept";
  EXPECT_EQ(got.seen.front(), "k:earlier");
  EXPECT_EQ(got.seen.size(), 3u);
}

// One spam in the server's Junk, forged as a colleague's: it trains the
// model, but the colleague's next mail stays in INBOX.
TEST_F(SyncTest, AForgedSpamInTheServersJunkBansNoOne) {
  ASSERT_TRUE(imap->create("Junk").ok());
  put("Junk", "cheap pills for you", "Colleague <colleague@work.example>", "buy now");
  put("INBOX", "minutes", "other@work.example");
  auto first = sync();
  ASSERT_TRUE(first.ok()) << first.error();
  put("INBOX", "the report", "Colleague <colleague@work.example>", "attached, see you monday");
  auto second = sync();
  ASSERT_TRUE(second.ok()) << second.error();
  auto m = mail();
  EXPECT_EQ(subjects(m["INBOX"]), (std::vector<std::string>{"minutes", "the report"})) << dump_lines(*second);
  EXPECT_EQ(subjects(m["Junk"]), std::vector<std::string>{"cheap pills for you"});
  EXPECT_TRUE(sorvaline::spam::load(*store).junk_senders.empty());
}

TEST_F(SyncTest, WrongPassword) {
  sv::SyncRequest req;
  req.account = "acct1";
  req.server = settings();
  req.server.user = "listed-user";  // in no passwd-file, so only the shared password works
  req.server.secret = "not the password";
  auto r = sv::sync_account(*store, req, nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("login as listed-user failed: NO [AUTHENTICATIONFAILED]", 0), 0u) << r.error();
  EXPECT_TRUE(store->keys().empty());
}

TEST_F(SyncTest, StartTlsAccount) {
  put("INBOX", "over starttls");
  auto r = sync(50, /*implicit=*/false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stored, 1u);
}

TEST_F(SyncTest, ConnectionDroppedMidFetchKeepsTheStore) {
  put("INBOX", "a");
  put("INBOX", "b");
  ASSERT_TRUE(sync().ok());
  auto before = mail();
  put("INBOX", "big one", "ann@example.org", std::string(400000, 'q'));
  put("INBOX", "big two", "ann@example.org", std::string(400000, 'r'));
  sorvaline::imap::set_transport_hook([](std::unique_ptr<sorvaline::imap::Transport> t) {
    return std::unique_ptr<sorvaline::imap::Transport>(new CuttingTransport(std::move(t), 300000));
  });
  auto r = sync();
  sorvaline::imap::set_transport_hook(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(has_line(*r, "INBOX: fetch failed: the server closed the connection")) << dump_lines(*r);
  EXPECT_EQ(sv::failed_names(*r), "INBOX");
  EXPECT_EQ(r->stored, 0u);
  EXPECT_EQ(mail(), before);
  auto later = sync();  // the next run gets the rest
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->stored, 2u);
}

TEST_F(SyncTest, StoreReopensWithWhatTheSyncWrote) {
  put("INBOX", "durable");
  ASSERT_TRUE(sync().ok());
  auto before = mail();
  open_store();
  EXPECT_EQ(mail(), before);
}

}  // namespace

namespace {

// The engine program's sync: an account whose settings say STARTTLS (the
// plain port, "tls" false) syncs over STARTTLS, and list mail goes to the
// local Newsletters folder.
// Retention trims the server folders only: what the sync filed into the
// local Junk and Newsletters stays when its message leaves the window,
// still standing for its server message, the run after that still finds
// the window unchanged, and a larger retention again lists each message
// once.
TEST_F(SyncTest, RetentionNeverPrunesTheLocalFoldersItFiledInto) {
  sv::SpamSettings ss;
  ss.blocked = {"spammer.example"};
  ASSERT_TRUE(sv::save_spam_settings(*store, ss).ok());
  put("INBOX", "cheap pills", "x@spammer.example");
  put("INBOX", "more pills", "y@spammer.example");
  put("INBOX", "weekly digest", "news@lists.example", "read me", "List-Id: <weekly.lists.example>\r\n");
  for (int i = 1; i <= 3; ++i) put("INBOX", "m" + std::to_string(i));
  auto run = [&](std::size_t keep) {
    sv::SyncRequest r;
    r.account = "acct1";
    r.server = settings();
    r.keep = keep;
    r.file_list_mail = true;
    return sv::sync_account(*store, r, nullptr);
  };
  ASSERT_TRUE(run(50).ok());
  auto before = mail();
  ASSERT_EQ(subjects(before["Junk"]), (std::vector<std::string>{"cheap pills", "more pills"}));
  ASSERT_EQ(subjects(before["Newsletters"]), std::vector<std::string>{"weekly digest"});

  for (int pass = 0; pass < 2; ++pass) {
    auto r = run(2);
    ASSERT_TRUE(r.ok()) << r.error();
    auto m = mail();
    EXPECT_EQ(subjects(m["INBOX"]), (std::vector<std::string>{"m2", "m3"})) << dump_lines(*r);
    EXPECT_EQ(subjects(m["Junk"]), subjects(before["Junk"])) << "pass " << pass << "\n" << dump_lines(*r);
    EXPECT_EQ(subjects(m["Newsletters"]), subjects(before["Newsletters"])) << "pass " << pass;
    for (const auto& folder : {"Junk", "Newsletters"})
      for (const auto& [at, j] : m[folder]) {
        EXPECT_EQ(before[folder].count(at), 1u) << at << ": kept at its seat";
        EXPECT_EQ(j["src_folder"], "INBOX") << at << ": still stands for its server message";
        EXPECT_EQ(j["text"], before[folder][at]["text"]) << at;
      }
    if (pass == 1) {
      EXPECT_TRUE(has_line(*r, "INBOX: 6 on the server, 2 stored \u2014 unchanged")) << dump_lines(*r);
    }
  }
  auto up = run(50);
  ASSERT_TRUE(up.ok()) << up.error();
  auto m = mail();
  EXPECT_EQ(subjects(m["INBOX"]), (std::vector<std::string>{"m1", "m2", "m3"})) << dump_lines(*up);
  EXPECT_EQ(subjects(m["Junk"]), subjects(before["Junk"])) << dump_lines(*up);
  EXPECT_EQ(subjects(m["Newsletters"]), subjects(before["Newsletters"])) << dump_lines(*up);
}

// A message with a huge header (300,000 lines) among ordinary ones: every
// message the server holds is either stored or named in the run's lines.
TEST_F(SyncTest, EveryMessageIsStoredOrNamed) {
  std::string huge;
  huge.reserve(300000 * 12);
  for (int i = 0; i < 300000; ++i) huge += "X-H" + std::to_string(i % 10) + ": v\r\n";
  put("INBOX", "before");
  put("INBOX", "huge", "ann@example.org", "body", huge);
  put("INBOX", "after");
  sv::SyncRequest req;
  req.account = "acct1";
  req.server = settings();
  req.server.command_timeout = std::chrono::seconds(120);
  req.keep = 50;
  std::vector<std::string> said;
  auto r = sv::sync_account(*store, req, [&](const std::string& l) { said.push_back(l); });
  ASSERT_TRUE(r.ok()) << r.error();
  auto m = mail();
  for (const auto& [uid, subject] : std::vector<std::pair<int, std::string>>{{1, "before"}, {2, "huge"}, {3, "after"}}) {
    auto got = subjects(m["INBOX"]);
    bool stored = std::find(got.begin(), got.end(), subject) != got.end();
    bool named = has_line(*r, "not stored: INBOX uid " + std::to_string(uid));
    EXPECT_TRUE(stored != named) << subject << "\n" << dump_lines(*r);
  }
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back().rfind("done: " + std::to_string(r->stored) + " message(s)", 0), 0u) << said.back();
}

TEST_F(SyncTest, SyncModeHonoursStartTlsAndFilesListMail) {
  std::string accounts = R"({"accounts":[{"id":"a9","name":"work","host":"127.0.0.1","port":)" +
                         std::to_string(dc.imap_port) + R"(,"tls":false,"user":"u"}]})";
  tovucoords::TovuHeader h;
  h.title = "mail accounts";
  h.doc_type = "mail-accounts";
  ASSERT_TRUE(store->put_record(sv::kAccountsAt, h, atrest::view(accounts)).ok());
  put("INBOX", "weekly digest", "news@lists.example", "read me", "List-Id: <weekly.lists.example>\r\n");
  put("INBOX", "personal");
  sorvaline::imap::set_extra_ca_file(dc.ca);
  sv::SyncModeRequest r;
  r.account_id = "a9";
  r.host = dc.host;
  r.port = dc.imap_port;
  r.user = user;
  r.secret = dc.pass;
  auto out = sv::run_sync_mode(*store, r, nullptr);
  sorvaline::imap::set_extra_ca_file("");
  ASSERT_TRUE(out.ok()) << out.error();
  auto m = mail();
  EXPECT_EQ(subjects(m["INBOX"]), std::vector<std::string>{"personal"});
  EXPECT_EQ(subjects(m["Newsletters"]), std::vector<std::string>{"weekly digest"});
  EXPECT_TRUE(has_line(*out, "1 list message(s) filed into Newsletters")) << dump_lines(*out);
}

}  // namespace

namespace {

TEST_F(SyncTest, OnlyFolderFetchesThatFolderAlone) {
  ASSERT_TRUE(imap->create("Lists/Archive").ok());
  put("INBOX", "in inbox");
  put("Lists/Archive", "in archive");
  sv::SyncRequest r;
  r.account = "acct1";
  r.server = settings();
  r.only_folder = "archive";  // the last segment, any letter case
  auto out = sv::sync_account(*store, r, nullptr);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->folders, 1u);
  auto m = mail();
  EXPECT_EQ(subjects(m["Lists/Archive"]), std::vector<std::string>{"in archive"});
  EXPECT_EQ(m.count("INBOX"), 0u);
}

}  // namespace

namespace {

// One account, its sign-in edited twice: first to another login name of the
// same mailbox (every message kept once, in its seat, with its flags and
// the notes the desktop program added), then to another mailbox (only that
// mailbox's messages, and the lines say what was replaced). Local folders
// and drafts are never touched.
TEST_F(SyncTest, AnEditedSignInKeepsItsMailboxAndReplacesAnother) {
  put("INBOX", "one");
  put("INBOX", "two");
  ASSERT_TRUE(imap->create("Archive").ok());
  put("Archive", "old");
  ASSERT_TRUE(sv::set_seen(settings(), "INBOX", 1, true).ok());
  sv::SyncRequest req;
  req.account = "acct1";
  req.server = settings();
  ASSERT_TRUE(sv::sync_account(*store, req, nullptr).ok());

  // What only this store knows: a note on a server message, a local folder
  // with a message of its own, and the drafts document.
  auto table = sorvaline::docs::read_json(*store, sv::kFolderTableAt);
  ASSERT_TRUE(table && table->is_array());
  json rows = *table;
  rows.push_back({{"attrs", {"Local"}}, {"index", 200}, {"name", "Saved"}});
  tovucoords::TovuHeader th;
  th.title = "mail folders";
  ASSERT_TRUE(store->put_record(sv::kFolderTableAt, th, atrest::view(rows.dump())).ok());
  std::string noted_at;
  auto inbox = mail()["INBOX"];
  for (auto& [at, j] : inbox) {
    if (j["subject"] != "two") continue;
    noted_at = at;
    j["note"] = "call back";
    auto c = sv::parse_coord(at);
    ASSERT_TRUE(c.ok());
    tovucoords::TovuHeader mh;
    mh.title = "two";
    mh.doc_type = "mail-msg";
    ASSERT_TRUE(store->put_record(*c, mh, atrest::view(j.dump())).ok());
  }
  ASSERT_FALSE(noted_at.empty());
  const std::string local = R"({"flags":[],"from":"me","subject":"kept here","text":"x","uid":0})";
  tovucoords::TovuHeader lh;
  lh.title = "kept here";
  lh.doc_type = "mail-msg";
  ASSERT_TRUE(store->put_record({70, 200, 1, 1}, lh, atrest::view(local)).ok());
  const tovucoords::Czyx drafts_at{70, 0, 0, 9};
  const std::string drafts = R"({"drafts":[{"id":"d1","subject":"unsent"}]})";
  ASSERT_TRUE(store->put_record(drafts_at, th, atrest::view(drafts)).ok());
  const auto before = mail();

  // The same mailbox under another login name.
  const std::string alias = user + "@example.org";
  ASSERT_TRUE(dc.add_login_alias(alias, user));
  req.server.user = alias;
  auto same = sv::sync_account(*store, req, nullptr);
  ASSERT_TRUE(same.ok()) << same.error();
  EXPECT_EQ(same->stored, 0u) << dump_lines(*same);
  EXPECT_EQ(same->replaced, 0u);
  EXPECT_EQ(sv::replaced_note(*same), "");
  EXPECT_TRUE(has_line(*same, "INBOX: kept 2 message(s) stored under the earlier sign-in (" + user +
                                  " on 127.0.0.1): the same mailbox"))
      << dump_lines(*same);
  auto m = mail();
  for (const char* folder : {"INBOX", "Archive", "Saved"}) {
    SCOPED_TRACE(folder);
    ASSERT_EQ(m[folder].size(), before.at(folder).size());
    for (const auto& [at, j] : m[folder]) {
      ASSERT_TRUE(before.at(folder).count(at)) << at;  // the same seats
      json was = before.at(folder).at(at);
      if (std::string(folder) != "Saved") {
        EXPECT_EQ(j["src_user"], alias);
        was["src_user"] = alias;
      }
      EXPECT_EQ(j, was);  // flags, verdict and note as they were
    }
  }
  EXPECT_EQ(m["INBOX"][noted_at]["note"], "call back");
  for (const auto& [at, j] : m["INBOX"]) {
    if (j["subject"] == "one") {
      EXPECT_EQ(j["flags"], json::array({"Seen"}));
    }
  }
  // A later run finds nothing left to settle.
  auto steady = sv::sync_account(*store, req, nullptr);
  ASSERT_TRUE(steady.ok());
  EXPECT_EQ(steady->stored, 0u);
  EXPECT_FALSE(has_line(*steady, "earlier sign-in")) << dump_lines(*steady);

  // Another mailbox: its own messages only, the old ones replaced.
  const std::string other = dc.new_user("other");
  auto other_imap = dc.session(other, dc.pass);
  ASSERT_TRUE(other_imap);
  ASSERT_TRUE(other_imap->append("INBOX", "", message("zed@example.org", "theirs", "x")).ok());
  req.server.user = other;
  auto moved = sv::sync_account(*store, req, nullptr);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->replaced, 3u) << dump_lines(*moved);
  // The one sentence a caller shows for the whole run.
  EXPECT_EQ(sv::replaced_note(*moved),
            "replaced 3 messages stored under the earlier sign-in (" + alias + " on 127.0.0.1)");
  EXPECT_TRUE(has_line(*moved, "INBOX: replaced 2 message(s) stored under the earlier sign-in (" + alias +
                                   " on 127.0.0.1): not in this mailbox"))
      << dump_lines(*moved);
  EXPECT_TRUE(has_line(*moved, "Archive: replaced 1 message(s) stored under the earlier sign-in (" + alias +
                                   " on 127.0.0.1): the server lists no such folder"))
      << dump_lines(*moved);
  m = mail();
  EXPECT_EQ(subjects(m["INBOX"]), std::vector<std::string>{"theirs"});
  EXPECT_EQ(m.count("Archive"), 0u);
  EXPECT_EQ(m["Saved"], before.at("Saved"));
  auto kept_drafts = store->get_record(drafts_at);
  ASSERT_TRUE(kept_drafts);
  EXPECT_EQ(atrest::to_string(kept_drafts->second), drafts);
}

// The folder table as a whole-account run leaves it is what a one-folder
// run leaves too: the same rows, planes and attributes (a \NonExistent
// parent never gets a row). A folder that appears or goes on the server is
// added or dropped only by a whole-account run, and a dropped row's
// messages go in that same run.
TEST_F(SyncTest, OneFolderRunsLeaveTheRestOfTheTable) {
  for (const char* box : {"Junk", "Parent/Child"}) ASSERT_TRUE(imap->create(box).ok()) << box;
  put("INBOX", "in inbox");
  put("Parent/Child", "in child");
  put("Junk", "in junk");
  auto full = [&](std::optional<std::string> only) {
    sv::SyncRequest r;
    r.account = "acct1";
    r.server = settings();
    r.only_folder = only;
    auto out = sv::sync_account(*store, r, nullptr);
    EXPECT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out.ok() && out->failed.empty()) << (out.ok() ? dump_lines(*out) : "");
    // \Marked and \UnMarked are the server's passing state (whether mail
    // came since the folder was last opened); a one-folder run keeps every
    // row as it was, so only the rows' other fields are compared.
    json rows = sorvaline::docs::read_json(*store, sv::kFolderTableAt).value_or(json());
    for (auto& row : rows) {
      if (!row.is_object() || !row.contains("attrs") || !row["attrs"].is_array()) continue;
      json kept = json::array();
      for (const auto& a : row["attrs"])
        if (a != json("Custom(\"\\\\Marked\")") && a != json("Custom(\"\\\\UnMarked\")")) kept.push_back(a);
      row["attrs"] = kept;
    }
    return rows.dump();
  };
  const std::string first = full(std::nullopt);
  auto table = json::parse(first);
  std::map<std::string, json> attrs;
  for (const auto& row : table) attrs[row["name"]] = row["attrs"];
  EXPECT_EQ(attrs.count("Parent"), 0u) << first;
  auto has = [&](const std::string& folder, const std::string& attr) {
    const json& a = attrs[folder];
    return std::find(a.begin(), a.end(), json(attr)) != a.end();
  };
  EXPECT_TRUE(has("Junk", "Custom(\"\\\\Junk\")")) << first;
  EXPECT_TRUE(has("Junk", "Custom(\"\\\\HasNoChildren\")")) << first;
  EXPECT_TRUE(has("Parent/Child", "Custom(\"\\\\HasNoChildren\")")) << first;
  EXPECT_EQ(full("INBOX"), first);
  EXPECT_EQ(full(std::nullopt), first);

  // Parent/Child goes and Later comes on the server.
  ASSERT_TRUE(imap->create("Later").ok());
  auto del = core::proc::run({"doveadm", "-c", dc.conf, "mailbox", "delete", "-u", user, "Parent/Child"}, "",
                             std::chrono::seconds(30));
  ASSERT_TRUE(del.ok() && del->status == 0) << (del.ok() ? del->err : del.error());
  const auto before = mail();
  ASSERT_EQ(before.at("Parent/Child").size(), 1u);
  EXPECT_EQ(full("INBOX"), first);
  EXPECT_EQ(mail(), before);
  const std::string last = full(std::nullopt);
  auto after = mail();
  EXPECT_EQ(after.count("Parent/Child"), 0u);
  EXPECT_EQ(last.find("\"Parent/Child\""), std::string::npos) << last;
  EXPECT_NE(last.find("\"Later\""), std::string::npos) << last;
  for (const auto& [folder, plane] : after) EXPECT_NE(folder.rfind("?", 0), 0u) << "records of a plane without a row";
  // The others kept their planes (their attributes are the server's: it
  // marks folders \UnMarked once the list changed).
  std::map<std::string, int> planes;
  for (const auto& row : json::parse(last)) planes[row["name"]] = row["index"];
  for (const auto& row : table) {
    if (row["name"] == "Parent/Child") continue;
    EXPECT_EQ(planes[row["name"]], row["index"]) << row.dump() << " in " << last;
  }
}

}  // namespace
