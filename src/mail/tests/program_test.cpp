// The real tovu-zedazur program, headless, with its mail routes: imports
// posted as a browser posts them (curl -F), the polled counts, the folder
// table as the engine program dumps it, and a store that sorvaline syncs
// from a real Dovecot before and after the desktop program imports into it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <atomic>

#include "atrest/atrest.h"
#include "core/crypto/bytes.h"
#include "core/proc/proc.h"
#include "core/util.h"
#include "sorvaline/cli.h"
#include "sorvaline/engine_docs.h"
#include "dovecot_env.h"
#include "hostile_server.h"
#include "account_support.h"
#include "program_support.h"
#include "testsupport/files.h"
#include "testsupport/holding_proxy.h"
#include "testsupport/temp_dir.h"
#include "testsupport/service.h"
#include "testsupport/wait.h"

namespace {

using json = nlohmann::json;
using mailtest::Running;
using mailtest::TempDir;
using mailtest::write_file;
using testsupport::slurp;

using mailtest::run_sorvaline;
using mailtest::seed_of;

const char kMbox[] =
    "From ann@example.org Tue Dec 15 10:00:00 2026\n"
    "From: Ann <ann@example.org>\nTo: me@example.org\nSubject: plain with a link\n"
    "Date: Tue, 15 Dec 2026 10:00:00 +0000\nMessage-ID: <p1@example.org>\n\n"
    "Have a look at https://example.org/report before Friday.\n\n"
    "From news@lists.example.org Tue Dec 15 11:00:00 2026\n"
    "From: Weekly News <news@lists.example.org>\nTo: me@example.org\nSubject: This week\n"
    "Date: Tue, 15 Dec 2026 11:00:00 +0000\nMessage-ID: <n1@lists.example.org>\n"
    "List-Id: Weekly News <weekly.lists.example.org>\n"
    "List-Unsubscribe: <https://lists.example.org/unsub?u=1>, <mailto:leave@lists.example.org>\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"
    "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n"
    "<html><body><h1>This week</h1><p>News <a href=\"https://lists.example.org/a\">here</a>.</p></body></html>\n";

// Another file of the same messages with other Message-IDs (so other
// bytes): an import of it adds them again, where the same file would add
// nothing.
std::string other_ids(std::string mbox, const std::string& tag) {
  for (std::size_t at = mbox.find("Message-ID: <"); at != std::string::npos; at = mbox.find("Message-ID: <", at + 1))
    mbox.insert(at + 13, tag);
  return mbox;
}

TEST(MailProgram, ImportCountsUnreadAndTheDumpedFolderTable) {
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  write_file(d / "two.mbox", kMbox);
  std::string answer = p->import_file(d / "two.mbox");
  ASSERT_NE(answer.find("HTTP/1.1 303"), std::string::npos) << answer;
  std::string loc = p->location(answer);
  EXPECT_EQ(loc, "/mail?folder=1&note=imported%202%20message%28s%29%20from%201%20file%28s%29%20into%20the%20store.");
  EXPECT_EQ(p->body("/mail/counts"), "{\"folders\":[{\"count\":2,\"folder\":1,\"name\":\"Imported\",\"unread\":0}]}");
  EXPECT_EQ(p->body("/mail/unread"), "{\"accounts\":[],\"total\":0}");
  p->stop();

  auto dump = run_sorvaline(data, {"--dump", "70.0.0.1"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("[{\"attrs\":[\"Local\"],\"index\":1,\"name\":\"Imported\"}]"), std::string::npos) << dump.out;
  auto news = run_sorvaline(data, {"--dump", "70.1.1.2"});
  json rec = json::parse(news.out.substr(news.out.find('{')), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << news.out;
  EXPECT_EQ(rec["headers"]["list-unsubscribe-post"], "List-Unsubscribe=One-Click");
  EXPECT_EQ(rec["content_type"], "text/html");
  EXPECT_NE(rec["html"].get<std::string>().find("<h1>This week</h1>"), std::string::npos);
  auto plain = run_sorvaline(data, {"--dump", "70.1.1.1"});
  EXPECT_NE(plain.out.find("https://example.org/report"), std::string::npos) << plain.out;
}

TEST(MailProgram, HostileFilesImportOrRefuseCleanly) {
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);

  // A 0-byte file is no file at all; a truncated mbox keeps what it has;
  // a body line "From " starts a new message (no mbox escaping is assumed).
  write_file(d / "empty.mbox", "");
  std::string a = p->import_file(d / "empty.mbox");
  EXPECT_NE(a.find("HTTP/1.1 200"), std::string::npos) << a;
  EXPECT_NE(a.find("choose at least one .eml or mbox file"), std::string::npos);

  std::string cut = std::string(kMbox).substr(0, std::string(kMbox).size() - 60);
  write_file(d / "cut.mbox", cut);
  a = p->import_file(d / "cut.mbox");
  EXPECT_EQ(p->location(a).rfind("/mail?folder=1&note=imported%202%20message%28s%29", 0), 0u) << a;

  write_file(d / "from.mbox", "From a\nSubject: x\n\nline one\nFrom here on it is body\nand this line too\n");
  a = p->import_file(d / "from.mbox");
  EXPECT_EQ(p->location(a).rfind("/mail?folder=1&note=imported%202%20message%28s%29", 0), 0u) << a;

  write_file(d / "blank.mbox", "\n\r\n");
  a = p->import_file(d / "blank.mbox");
  EXPECT_NE(a.find("choose at least one .eml or mbox file"), std::string::npos) << a;

  // Larger than an upload may be: refused before anything is stored.
  {
    std::ofstream big(d / "big.eml", std::ios::binary);
    big << "Subject: big\n\n";
    std::string line(1023, 'a');
    line += '\n';
    for (int i = 0; i < 100 * 1024; ++i) big << line;
  }
  a = p->import_file(d / "big.eml");
  EXPECT_TRUE(a.find("HTTP/1.1 413") != std::string::npos || a.find("cap of 20 MiB, so nothing was imported") != std::string::npos ||
              a.empty())
      << a.substr(0, 300);

  // A form that is not an upload.
  a = p->curl({"-d", "folder=1", p->base + "/mail/import"});
  EXPECT_NE(a.find("the import form needs a file upload"), std::string::npos) << a;

  // The store still answers and holds exactly the four messages.
  EXPECT_EQ(p->body("/mail/counts"), "{\"folders\":[{\"count\":4,\"folder\":1,\"name\":\"Imported\",\"unread\":0}]}");
  p->stop();
}

TEST(MailProgram, AFailingFileAndPollsWhileAnImportHoldsTheStore) {
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  // The first file is stored even though the second holds no message.
  write_file(d / "two.mbox", kMbox);
  write_file(d / "none.mbox", "From x");
  std::string a = p->curl({"-F", "file=@" + (d / "two.mbox"), "-F", "file=@" + (d / "none.mbox"), p->base + "/mail/import"});
  EXPECT_EQ(p->location(a), "/mail/import?note=import%20failed%3A%20the%20file%20holds%20no%20messages%20%E2%80%94%202%20"
                            "message%28s%29%20of%20this%20upload%20were%20kept%20in%20the%20store.&err=1") << a;
  const std::string before = p->body("/mail/counts");
  EXPECT_EQ(before, "{\"folders\":[{\"count\":2,\"folder\":1,\"name\":\"Imported\",\"unread\":0}]}");

  // A large import holds the store; the polls answer at once meanwhile:
  // the counts from the cache, the unread count as busy (never as 0 new).
  // Large enough that even a fast import holds the store for a while.
  std::string big;
  for (int i = 0; i < 24000; ++i)
    big += "From x\nFrom: a" + std::to_string(i) + "@example.org\nSubject: m" + std::to_string(i) + "\n\nbody\n";
  write_file(d / "big.mbox", big);
  std::string import_answer;
  std::atomic<bool> done{false};
  std::thread importer([&] {
    import_answer = p->import_file(d / "big.mbox");
    done = true;
  });
  bool saw_busy = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!saw_busy && std::chrono::steady_clock::now() < until) {
    std::string unread = p->body("/mail/unread");
    if (unread == "{\"accounts\":[],\"busy\":true,\"total\":0}") {
      saw_busy = true;
      EXPECT_EQ(p->body("/mail/counts"), before);
    } else {
      EXPECT_EQ(unread, "{\"accounts\":[],\"total\":0}");
      if (done) break;
    }
  }
  importer.join();
  EXPECT_TRUE(saw_busy) << "the import ended before a poll saw the store busy";
  EXPECT_NE(p->location(import_answer).find("imported%2024000%20message"), std::string::npos) << import_answer;
  EXPECT_EQ(p->body("/mail/counts"), "{\"folders\":[{\"count\":24002,\"folder\":1,\"name\":\"Imported\",\"unread\":0}]}");
  p->stop();
}

TEST(MailProgram, SyncedAndImportedMailTogether) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  std::string user = dc.new_user("mailcore");
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("a@x.org", "one", "first")).ok());
    ASSERT_TRUE(imap->append("INBOX", "(\\Seen)", tovu_test::message("b@x.org", "two", "second")).ok());
    ASSERT_TRUE(imap->create("Projects").ok());
    ASSERT_TRUE(imap->append("Projects", "", tovu_test::message("c@x.org", "three", "third")).ok());
  }
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  // The account is saved through the settings form; its first sync checks
  // certificates against the system store, which does not know the test
  // server, so it fails and says so while the account stays saved.
  std::string a = p->curl({"--data-urlencode", "name=work", "--data-urlencode", "host=" + dc.host,
                           "--data-urlencode", "port=" + std::to_string(dc.imaps_port), "--data-urlencode",
                           "user=" + user, "--data-urlencode", "pass=" + dc.pass, "--data-urlencode", "tls=on",
                           p->base + "/mail/settings"});
  EXPECT_NE(a.find("the first sync failed"), std::string::npos) << a;
  p->stop();

  auto sync = run_sorvaline(data, {"--account", "work", "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;

  p = Running::start(data);
  ASSERT_TRUE(p);
  json counts = json::parse(p->body("/mail/counts"), nullptr, false);
  ASSERT_TRUE(counts.is_object());
  std::map<std::string, std::pair<int, int>> by_name;
  int inbox = 0;
  for (const auto& f : counts["folders"]) {
    by_name[f["name"]] = {f["count"], f["unread"]};
    if (f["name"] == "INBOX") inbox = f["folder"];
  }
  EXPECT_EQ(by_name["INBOX"], std::make_pair(2, 1)) << counts.dump();
  EXPECT_EQ(by_name["Projects"], std::make_pair(1, 1)) << counts.dump();
  ASSERT_NE(inbox, 0);
  json unread = json::parse(p->body("/mail/unread"), nullptr, false);
  EXPECT_EQ(unread["total"], 1) << unread.dump();
  EXPECT_EQ(unread["accounts"][0]["name"], user + " \xC2\xB7 INBOX");

  // An import into the server INBOX goes to the account's local folder.
  write_file(d / "two.mbox", kMbox);
  a = p->import_file(d / "two.mbox", std::to_string(inbox));
  std::string loc = p->location(a);
  EXPECT_NE(loc.find("INBOX%20is%20a%20server%20folder"), std::string::npos) << a;
  write_file(d / "again.mbox", other_ids(kMbox, "again-"));
  a = p->import_file(d / "again.mbox");
  EXPECT_NE(p->location(a).find("imported%202%20message"), std::string::npos) << a;
  p->stop();

  // New server mail forces a refill of the INBOX; then everything is there.
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("d@x.org", "four", "fourth")).ok());
  }
  sync = run_sorvaline(data, {"--account", "work", "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  p = Running::start(data);
  ASSERT_TRUE(p);
  counts = json::parse(p->body("/mail/counts"), nullptr, false);
  std::multimap<std::string, std::pair<int, int>> after;
  for (const auto& f : counts["folders"]) after.emplace(f["name"], std::make_pair(int(f["count"]), int(f["unread"])));
  EXPECT_EQ(after.find("INBOX")->second, std::make_pair(3, 2)) << counts.dump();
  EXPECT_EQ(after.find("Projects")->second, std::make_pair(1, 1)) << counts.dump();
  // The import without a target found the account's local Imported folder
  // (the first folder of that name in folder order): all four are there.
  EXPECT_EQ(after.count("Imported"), 1u) << counts.dump();
  EXPECT_EQ(after.find("Imported")->second, std::make_pair(4, 0)) << counts.dump();
  p->stop();
}

using mailtest::counts_of;
using mailtest::ident_of;
using mailtest::listed;
using mailtest::on_server;
using mailtest::post;
using mailtest::with_account;

// An mbox as a mail program exports it: attachments with names outside
// ASCII, bodies with "From " lines the file quotes. The attachments open
// from the reader byte for byte, the bodies read as they were written, and
// the same file imported again adds nothing and says so.
TEST(MailProgram, AnMboxImportKeepsAttachmentsAndBodiesAndSkipsWhatItHolds) {
  std::string bin(300, '\0');
  for (int i = 0; i < 300; ++i) bin[i] = static_cast<char>((i * 7) & 0xFF);
  const std::string b64 = core::crypto::base64_encode(atrest::view(bin));
  const std::string body = "From here on the plan changes.\n>From an escaped line\nend\n";
  const std::string mbox =
      "From ann@example.org Tue Dec 15 10:00:00 2026\n"
      "From: Ann <ann@example.org>\nSubject: =?UTF-8?B?R3LDvMOfZQ==?=\nMessage-ID: <att1@example.org>\n"
      "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
      "--b1\nContent-Type: text/plain; charset=utf-8\n\nsee the file\n"
      "--b1\nContent-Type: application/octet-stream\n"
      "Content-Disposition: attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%E2%82%AC.bin\n"
      "Content-Transfer-Encoding: base64\n\n" + b64 + "\n--b1--\n\n"
      "From bob@example.org Tue Dec 15 11:00:00 2026\n"
      "From: Bob <bob@example.org>\nSubject: quoted\nMessage-ID: <q1@example.org>\n\n"
      ">From here on the plan changes.\n>>From an escaped line\nend\n";
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  EXPECT_NE(p->body("/mail/import").find("up to 20 MiB"), std::string::npos);
  write_file(d / "export.mbox", mbox);
  std::string a = p->import_file(d / "export.mbox");
  EXPECT_NE(p->location(a).find("imported%202%20message"), std::string::npos) << a;
  const int z = counts_of(*p)["Imported"].folder;
  ASSERT_NE(z, 0);
  auto rows = listed(*p, z);
  const std::string with_file = rows["Gr\xC3\xBC\xC3\x9F" "e"];
  ASSERT_FALSE(with_file.empty()) << p->body("/mail?folder=" + std::to_string(z));
  const std::string pane = p->body("/mail?folder=" + std::to_string(z) + "&msg=" + with_file + "&note=x");
  EXPECT_NE(pane.find("/mail/attach?msg=" + with_file + "&i=0"), std::string::npos) << pane;
  std::string got = p->curl({p->base + "/mail/attach?msg=" + with_file + "&i=0"});
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 300);
  EXPECT_NE(got.find("filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%E2%82%AC.bin"), std::string::npos) << got.substr(0, 400);
  EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), bin);

  a = p->import_file(d / "export.mbox");
  const std::string again = p->location(a);
  EXPECT_NE(again.find("imported%200%20message"), std::string::npos) << a;
  EXPECT_NE(again.find("2%20message%28s%29%20skipped%3A%20already%20in%20that%20folder"), std::string::npos) << again;
  EXPECT_EQ(counts_of(*p)["Imported"].count, 2);
  const std::string quoted = rows["quoted"];
  p->stop();
  auto dump = run_sorvaline(data, {"--dump", quoted});
  json rec = json::parse(dump.out.substr(dump.out.find('{')), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << dump.out;
  EXPECT_EQ(rec["text"], body);
}

const std::string kDash = "%20%E2%80%94%20";

TEST(MailActions, FlagsMovesAndDeletesOnARealAccount) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  std::string user = dc.new_user("actions");
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("ann@a.org", "one", "first")).ok());
    ASSERT_TRUE(imap->append("INBOX", "(\\Seen)", tovu_test::message("bob@b.org", "two", "second")).ok());
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("carl@c.org", "three", "third")).ok());
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("dave@d.org", "four", "fourth")).ok());
    ASSERT_TRUE(imap->create("Projects").ok());
    ASSERT_TRUE(imap->append("Projects", "", tovu_test::message("erin@e.org", "p1", "fifth")).ok());
  }
  TempDir d;
  std::string data = d / "data";
  auto p = with_account(dc, data, user);
  ASSERT_TRUE(p);
  auto counts = counts_of(*p);
  const int inbox = counts["INBOX"].folder, projects = counts["Projects"].folder;
  ASSERT_NE(inbox, 0);
  ASSERT_NE(projects, 0);
  EXPECT_EQ(counts["INBOX"].unread, 3);
  auto rows = listed(*p, inbox);
  ASSERT_EQ(rows.size(), 4u);

  // Unread, by the exact form of the reader: stays unread once the
  // redirect is followed, here and on the server.
  std::string a = post(*p, "/mail/flag", {"coord=" + rows["two"], "action=unread"});
  std::string loc = p->location(a);
  EXPECT_EQ(loc, "/mail?folder=" + std::to_string(inbox) + "&note=marked%20unread" + kDash +
                     "the%20server%20has%20it%20too") << a;
  (void)p->body(loc);
  EXPECT_EQ(counts_of(*p)["INBOX"].unread, 4);
  EXPECT_EQ(on_server(dc, user, "INBOX", "UNSEEN"), 4);
  a = post(*p, "/mail/flag", {"coord=" + rows["one"], "action=read"});
  EXPECT_NE(p->location(a).find("&msg=" + rows["one"]), std::string::npos) << a;
  EXPECT_EQ(on_server(dc, user, "INBOX", "SEEN SUBJECT one"), 1);

  // The identity of another message at this seat: refused, untouched.
  const std::string three = ident_of(*p, rows["three"]);
  ASSERT_EQ(three.size(), 16u);
  a = post(*p, "/mail/flag", {"coord=" + rows["four"], "ident=" + three, "action=read"});
  EXPECT_NE(p->location(a).find("another%20message"), std::string::npos) << a;
  EXPECT_NE(p->location(a).find("&err=1"), std::string::npos) << a;
  EXPECT_EQ(on_server(dc, user, "INBOX", "UNSEEN SUBJECT four"), 1);
  EXPECT_EQ(counts_of(*p)["INBOX"].unread, 3);

  // A batch within the account: the copies act on their new server uids.
  a = post(*p, "/mail/move", {"to=" + std::to_string(projects), "sel=" + rows["three"] + "/" + three,
                              "sel=" + rows["four"]});
  EXPECT_EQ(p->location(a), "/mail?folder=" + std::to_string(projects) +
                                "&note=filed%202%20message%28s%29%20into%20Projects&err=0") << a;
  EXPECT_EQ(on_server(dc, user, "INBOX"), 2);
  EXPECT_EQ(on_server(dc, user, "Projects"), 3);
  auto prow = listed(*p, projects);
  ASSERT_EQ(prow.count("three"), 1u);
  a = post(*p, "/mail/flag", {"coord=" + prow["three"], "action=read"});
  EXPECT_NE(p->location(a).find("the%20server%20has%20it%20too"), std::string::npos) << a;
  EXPECT_EQ(on_server(dc, user, "Projects", "SEEN SUBJECT three"), 1);
  EXPECT_EQ(on_server(dc, user, "Projects", "SEEN"), 1);

  // One message within the account; one deleted, with nothing else
  // expunged.
  a = post(*p, "/mail/move", {"to=" + std::to_string(projects), "coord=" + rows["one"]});
  EXPECT_NE(p->location(a).find("moved%20to%20Projects%20on%20the%20server"), std::string::npos) << a;
  EXPECT_EQ(on_server(dc, user, "INBOX"), 1);
  EXPECT_EQ(on_server(dc, user, "Projects"), 4);
  a = post(*p, "/mail/delete", {"coord=" + rows["two"]});
  EXPECT_EQ(p->location(a), "/mail?folder=" + std::to_string(inbox) + "&note=deleted" + kDash +
                                "removed%20from%20the%20server%20too.") << a;
  EXPECT_EQ(on_server(dc, user, "INBOX"), 0);
  EXPECT_EQ(on_server(dc, user, "Projects"), 4);

  // Into the local Archive: gone from the server, kept here through the
  // next sync; and never back into a server folder without its server copy.
  const int archive = counts_of(*p)["Archive"].folder;
  ASSERT_NE(archive, 0);
  a = post(*p, "/mail/move", {"to=" + std::to_string(archive), "coord=" + prow["p1"]});
  EXPECT_NE(p->location(a).find("removed%20from%20the%20server%2C%20this%20copy%20stays"), std::string::npos) << a;
  EXPECT_EQ(on_server(dc, user, "Projects", "SUBJECT p1"), 0);
  p->stop();
  auto sync = run_sorvaline(data, {"--account", "work", "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  EXPECT_EQ(counts_of(*p)["Archive"].count, 1);
  auto arow = listed(*p, archive);
  a = post(*p, "/mail/move", {"to=" + std::to_string(inbox), "coord=" + arow["p1"]});
  EXPECT_NE(p->location(a).find("kept%20only%20in%20the%20sealed%20store"), std::string::npos) << a;
  EXPECT_NE(p->location(a).find("&err=1"), std::string::npos) << a;
  EXPECT_EQ(counts_of(*p)["Archive"].count, 1);
  EXPECT_EQ(counts_of(*p)["INBOX"].count, 0);
  p->stop();
}

using mailtest::allow_domain;
using mailtest::dumped;

TEST(MailActions, SpamBlockRulesAndAddressBook) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  std::string user = dc.new_user("policy");
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("Weekly <news@lists.example.org>", "This week", "news",
                                                             "List-Id: Weekly <weekly.lists.example.org>\r\n"))
                    .ok());
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("Ann <Ann@X.org>", "hello", "hi")).ok());
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("ann@x.org", "again", "hi again")).ok());
  }
  TempDir d;
  std::string data = d / "data";
  auto p = with_account(dc, data, user);
  ASSERT_TRUE(p);
  p->stop();
  allow_domain(data, "x.org");
  p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  const int inbox = counts_of(*p)["INBOX"].folder;
  auto rows = listed(*p, inbox);
  ASSERT_EQ(rows.size(), 3u);

  // Spam: a local Junk with the newsletter, the model trained.
  std::string a = post(*p, "/mail/spam", {"coord=" + rows["This week"], "action=spam"});
  EXPECT_NE(p->location(a).find("&note=marked%20as%20junk%20and%20filed%20in%20Junk."), std::string::npos) << a;
  EXPECT_EQ(counts_of(*p)["Junk"].count, 1);

  // Block: the address on the blocked list, the domain still allowed.
  a = post(*p, "/mail/block", {"coord=" + rows["hello"]});
  EXPECT_NE(p->location(a).find("note=blocked%20ann%40x.org" + kDash), std::string::npos) << a;
  EXPECT_EQ(p->location(a).find("err="), std::string::npos) << a;
  // A failure is an error.
  a = post(*p, "/mail/block", {"coord=70." + std::to_string(inbox) + ".200.200"});
  EXPECT_NE(p->location(a).find("note=block%20failed%3A%20"), std::string::npos) << a;
  EXPECT_NE(p->location(a).find("&err=1"), std::string::npos) << a;

  // Rules: saved, switched off and on; a message synced afterwards is
  // filed by it.
  a = post(*p, "/mail/rules", {"field=subject", "mode=contains", "pattern=invoice", "folder=Billing", "enabled=on"});
  EXPECT_NE(a.find("rule saved."), std::string::npos) << a;
  // Address book: a contact and a list.
  a = post(*p, "/mail/addressbook", {"name=Cy", "email=cy@z.org"});
  EXPECT_NE(a.find("cy@z.org saved."), std::string::npos) << a;
  a = post(*p, "/mail/addressbook", {"action=save-list", "name=Team", "members=a@x.org, b@x.org"});
  EXPECT_NE(a.find("list Team saved."), std::string::npos) << a;
  p->stop();

  json spam = dumped(data, "70.0.0.8");
  ASSERT_TRUE(spam.is_object()) << spam;
  EXPECT_EQ(spam["blocked"], json::array({"ann@x.org"})) << spam;
  EXPECT_EQ(spam["allowed"], json::array({"x.org"})) << spam;
  json model = dumped(data, "70.0.0.5");
  EXPECT_GE(model["trained"]["spam"].get<int>(), 1) << model.dump().substr(0, 300);
  json rules = dumped(data, "70.0.0.3");
  ASSERT_EQ(rules["rules"].size(), 1u) << rules;
  const std::string rule_id = rules["rules"][0]["id"];
  json book = dumped(data, "70.0.0.6");
  ASSERT_EQ(book["contacts"].size(), 1u) << book;
  ASSERT_EQ(book["lists"].size(), 1u) << book;
  const std::string contact_id = book["contacts"][0]["id"], list_id = book["lists"][0]["id"];

  p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  const std::vector<std::string> rule = {"id=" + rule_id, "field=subject", "mode=contains", "pattern=invoice",
                                         "folder=Billing"};
  a = post(*p, "/mail/rules", rule);  // no "enabled": off
  EXPECT_NE(a.find("rule saved."), std::string::npos) << a;
  auto on = rule;
  on.push_back("enabled=on");
  a = post(*p, "/mail/rules", on);
  EXPECT_NE(a.find("rule saved."), std::string::npos) << a;
  a = post(*p, "/mail/addressbook", {"id=" + contact_id, "name=Cy Young", "email=cy@z.org"});
  EXPECT_NE(a.find("cy@z.org saved."), std::string::npos) << a;
  a = post(*p, "/mail/addressbook", {"action=save-list", "id=" + list_id, "name=Team", "members=c@x.org"});
  EXPECT_NE(a.find("list Team saved."), std::string::npos) << a;
  p->stop();
  book = dumped(data, "70.0.0.6");
  EXPECT_EQ(book["contacts"][0]["name"], "Cy Young") << book;
  EXPECT_EQ(book["lists"][0]["members"], json::array({"c@x.org"})) << book;
  EXPECT_EQ(dumped(data, "70.0.0.3")["rules"][0]["enabled"], true);

  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("shop@s.org", "your invoice 42", "pay")).ok());
  }
  auto sync = run_sorvaline(data, {"--account", "work", "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  auto counts = counts_of(*p);
  ASSERT_EQ(counts.count("Billing"), 1u) << p->body("/mail/counts");
  EXPECT_EQ(listed(*p, counts["Billing"].folder).count("your invoice 42"), 1u);

  a = post(*p, "/mail/rules", {"action=delete", "id=" + rule_id});
  EXPECT_NE(a.find("rule removed."), std::string::npos) << a;
  a = post(*p, "/mail/addressbook", {"action=delete-contact", "id=" + contact_id});
  EXPECT_NE(a.find("contact removed."), std::string::npos) << a;
  a = post(*p, "/mail/addressbook", {"action=delete-list", "id=" + list_id});
  EXPECT_NE(a.find("list removed."), std::string::npos) << a;
  p->stop();
  EXPECT_EQ(dumped(data, "70.0.0.3")["rules"], json::array());
  book = dumped(data, "70.0.0.6");
  EXPECT_EQ(book["contacts"], json::array());
  EXPECT_EQ(book["lists"], json::array());
}

// What the local model has learned: (spam, good), from the settings page.
std::pair<int, int> learned(const Running& p) {
  std::string html = p.body("/mail/settings");
  std::smatch m;
  if (!std::regex_search(html, m, std::regex("learned from ([0-9]+) blocked and ([0-9]+) allowed"))) return {-1, -1};
  return {std::stoi(m[1]), std::stoi(m[2])};
}

// With a Junk folder on the server, a verdict moves the message there and
// back on the server itself; the model learns only once the server moved
// it, and a move the server refuses changes nothing at all.
TEST(MailActions, JunkVerdictsMoveMailOnTheServersOwnJunk) {
  auto dc = tovu_test::Dovecot::from_env();
  if (!dc.ok) GTEST_SKIP() << "no Dovecot (TOVU_DOVECOT_ENV)";
  std::string user = dc.new_user("junk");
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->create("Junk").ok());
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("promo@deals.example", "big sale", "buy now")).ok());
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("friend@x.org", "dinner", "at eight")).ok());
  }
  TempDir d;
  std::string data = d / "data";
  auto p = with_account(dc, data, user);
  ASSERT_TRUE(p);
  auto counts = counts_of(*p);
  const int inbox = counts["INBOX"].folder, junk = counts["Junk"].folder;
  ASSERT_NE(inbox, 0);
  ASSERT_NE(junk, 0);
  auto rows = listed(*p, inbox);
  ASSERT_EQ(rows.size(), 2u);
  const auto model = learned(*p);

  std::string a = post(*p, "/mail/spam", {"coord=" + rows["big sale"], "action=spam"});
  EXPECT_EQ(p->location(a).rfind("/mail?folder=" + std::to_string(junk) + "&note=marked%20as%20junk", 0), 0u) << a;
  EXPECT_EQ(p->location(a).find("err="), std::string::npos) << a;
  EXPECT_EQ(on_server(dc, user, "Junk", "SUBJECT \"big sale\""), 1);
  EXPECT_EQ(on_server(dc, user, "INBOX"), 1);
  EXPECT_EQ(learned(*p), std::make_pair(model.first + 1, model.second));
  auto jrows = listed(*p, junk);
  ASSERT_EQ(jrows.count("big sale"), 1u) << p->body("/mail/counts");
  EXPECT_EQ(listed(*p, inbox).count("big sale"), 0u);
  std::string pane = p->body("/mail?folder=" + std::to_string(junk) + "&msg=" + jrows["big sale"] + "&note=x");
  EXPECT_NE(pane.find("filed as junk"), std::string::npos);

  // Not junk: back to the server's INBOX, the model learns good mail.
  a = post(*p, "/mail/spam", {"coord=" + jrows["big sale"], "action=ham"});
  EXPECT_EQ(p->location(a).rfind("/mail?folder=" + std::to_string(inbox) + "&note=marked%20as%20not%20junk", 0), 0u)
      << a;
  EXPECT_EQ(on_server(dc, user, "Junk"), 0);
  EXPECT_EQ(on_server(dc, user, "INBOX", "SUBJECT \"big sale\""), 1);
  EXPECT_EQ(learned(*p), std::make_pair(model.first + 1, model.second + 1));
  rows = listed(*p, inbox);
  ASSERT_EQ(rows.size(), 2u);

  // The server's Junk is gone: the move is refused, nothing changes.
  std::filesystem::remove_all(dc.mail + "/" + user + "/Maildir/.Junk");
  a = post(*p, "/mail/spam", {"coord=" + rows["dinner"], "action=spam"});
  EXPECT_NE(p->location(a).find("could%20not%20mark%20the%20message"), std::string::npos) << a;
  EXPECT_NE(p->location(a).find("&err=1"), std::string::npos) << a;
  EXPECT_EQ(on_server(dc, user, "INBOX", "SUBJECT dinner"), 1);
  EXPECT_EQ(learned(*p), std::make_pair(model.first + 1, model.second + 1));
  pane = p->body("/mail?folder=" + std::to_string(inbox) + "&msg=" + rows["dinner"] + "&note=x");
  EXPECT_EQ(pane.find("you marked it"), std::string::npos);
  EXPECT_EQ(listed(*p, inbox).count("dinner"), 1u);
  p->stop();
}

std::string with_attachment(const std::string& subject, const std::string& file, const std::string& b64) {
  return "From: ann@a.org\r\nTo: me@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
         "@a.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n"
         "--b1\r\nContent-Type: application/octet-stream; name=\"" + file +
         "\"\r\nContent-Disposition: attachment; filename=\"" + file +
         "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n--b1--\r\n";
}

// Filing server mail into a local folder deletes the server original only
// once the store holds the attachment bytes: one message and a batch, each
// attachment given back afterwards, also after a sync and a restart.
TEST(MailActions, FilingIntoALocalFolderKeepsTheAttachments) {
  auto dc = tovu_test::Dovecot::from_env();
  if (!dc.ok) GTEST_SKIP() << "no Dovecot (TOVU_DOVECOT_ENV)";
  std::string user = dc.new_user("attach");
  // "report.bin" holds the bytes 00 01 02 ... ff; the others short texts.
  std::string all(256, '\0');
  for (int i = 0; i < 256; ++i) all[i] = static_cast<char>(i);
  const std::vector<std::tuple<std::string, std::string, std::string>> files = {
      {"single", "report.bin", all}, {"first", "a.txt", "alpha\n"}, {"second", "b.txt", "beta\n"}};
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    for (const auto& [subject, name, bytes] : files)
      ASSERT_TRUE(imap->append("INBOX", "", with_attachment(subject, name, core::crypto::base64_encode(atrest::view(bytes))))
                      .ok());
  }
  TempDir d;
  std::string data = d / "data";
  auto p = with_account(dc, data, user);
  ASSERT_TRUE(p);
  const int inbox = counts_of(*p)["INBOX"].folder;
  auto rows = listed(*p, inbox);  // the reader page seats the local Archive
  ASSERT_EQ(rows.size(), 3u);
  // The plane the pane's "arch" button files into.
  std::smatch arch;
  const std::string pane = p->body("/mail?folder=" + std::to_string(inbox) + "&msg=" + rows["single"] + "&note=x");
  ASSERT_TRUE(std::regex_search(pane, arch, std::regex("name=\"to\" value=\"([0-9]+)\"><button class=\"minibtn\" "
                                                       "title=\"file it away"))) << pane;
  const int archive = std::stoi(arch[1]);
  ASSERT_NE(archive, 0);

  std::string a = post(*p, "/mail/move", {"to=" + std::to_string(archive), "coord=" + rows["single"]});
  EXPECT_NE(p->location(a).find("this%20copy%20stays%20in%20the%20sealed%20store"), std::string::npos) << a;
  a = post(*p, "/mail/move", {"to=" + std::to_string(archive), "sel=" + rows["first"], "sel=" + rows["second"]});
  EXPECT_EQ(p->location(a), "/mail?folder=" + std::to_string(archive) +
                                "&note=filed%202%20message%28s%29%20into%20Archive&err=0") << a;
  EXPECT_EQ(on_server(dc, user, "INBOX"), 0);

  auto check = [&](const char* when) {
    auto arow = listed(*p, archive);
    for (const auto& [subject, name, bytes] : files) {
      ASSERT_EQ(arow.count(subject), 1u) << when;
      std::string got = p->curl({p->base + "/mail/attach?msg=" + arow[subject] + "&i=0"});
      EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << when << " " << subject << "\n" << got.substr(0, 300);
      EXPECT_NE(got.find("filename=\"" + name + "\""), std::string::npos) << when;
      EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), bytes) << when << " " << subject;
      std::string pane = p->body("/mail?folder=" + std::to_string(archive) + "&msg=" + arow[subject] + "&note=x");
      EXPECT_NE(pane.find("/mail/attach?msg=" + arow[subject] + "&i=0"), std::string::npos) << when;
    }
  };
  check("after the moves");
  p->stop();
  auto sync = run_sorvaline(data, {"--account", "work", "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  check("after a sync and a restart");
  p->stop();
}

// The plane the pane's "arch" button files into.
int archive_plane(const Running& p, int z, const std::string& coord) {
  std::smatch arch;
  const std::string pane = p.body("/mail?folder=" + std::to_string(z) + "&msg=" + coord + "&note=x");
  if (!std::regex_search(pane, arch, std::regex("name=\"to\" value=\"([0-9]+)\"><button class=\"minibtn\" "
                                                "title=\"file it away")))
    return 0;
  return std::stoi(arch[1]);
}

// A kill -9 while the server's answer to one step of a move is held back
// (the server has done the step, the program has not heard): after a sync
// and a restart the message is in exactly one place, and its attachment
// opens byte for byte. Archive steps: the fetch of the attachment bytes,
// the \Deleted mark, the expunge; then a move between two server folders.
TEST(MailActions, AKillAtEachStepOfAMoveLeavesTheMessageOnce) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  const std::string certs = std::filesystem::path(dc.ca).parent_path();
  testsupport::HoldingProxy proxy(dc.host, dc.imaps_port, certs + "/server.pem", certs + "/server.key");
  ASSERT_TRUE(proxy.ok());
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<char>(255 - i);
  struct Step {
    const char* held;        // the command whose answer is held
    bool to_server;          // into the server folder Projects, else the local Archive
    const char* ends_in;     // where the message is afterwards
  };
  const Step steps[] = {
      {"UID FETCH 1 (BODY.PEEK[])", false, "INBOX"},
      {"UID STORE 1 +FLAGS (\\Deleted)", false, "Archive"},
      {"UID EXPUNGE 1", false, "Archive"},
      {"UID MOVE 1 ", true, "Projects"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.held);
    std::string user = dc.new_user("killmove");
    {
      auto imap = dc.session(user, dc.pass);
      ASSERT_TRUE(imap);
      ASSERT_TRUE(imap->create("Projects").ok());
      ASSERT_TRUE(imap->append("INBOX", "", with_attachment("kept", "tail.bin", core::crypto::base64_encode(atrest::view(bytes)))).ok());
    }
    TempDir d;
    std::string data = d / "data";
    auto p = with_account(dc, data, user, proxy.port());
    ASSERT_TRUE(p);
    auto folders = counts_of(*p);
    const int inbox = folders["INBOX"].folder;
    const std::string coord = listed(*p, inbox)["kept"];
    ASSERT_FALSE(coord.empty());
    const int to = step.to_server ? folders["Projects"].folder : archive_plane(*p, inbox, coord);
    ASSERT_NE(to, 0);

    proxy.arm(step.held);
    std::thread poster([&] { (void)post(*p, "/mail/move", {"to=" + std::to_string(to), "coord=" + coord}); });
    const bool held = testsupport::eventually([&] { return proxy.held(); });
    p->kill_now();
    poster.join();
    proxy.drop_all();
    ASSERT_TRUE(held) << "the move never sent " << step.held;

    auto sync = run_sorvaline(data, {"--account", "work", "--insecure"});
    ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
    p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
    ASSERT_TRUE(p);
    folders = counts_of(*p);
    const std::string place = step.ends_in;
    const int where = folders[place].folder;
    EXPECT_EQ(folders["INBOX"].count + folders["Archive"].count + folders["Projects"].count, 1) << sync.out;
    EXPECT_EQ(folders[place].count, 1) << sync.out;
    EXPECT_EQ(on_server(dc, user, "INBOX") + on_server(dc, user, "Projects"), place == "Archive" ? 0 : 1);
    const std::string at = listed(*p, where)["kept"];
    ASSERT_FALSE(at.empty());
    std::string got = p->curl({p->base + "/mail/attach?msg=" + at + "&i=0"});
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 300);
    EXPECT_EQ(got.substr(got.find("\r\n\r\n") + 4), bytes);
    p->stop();
  }
}

// A server whose FETCH of INBOX breaks off inside a message (the hostile
// test server's cut-literal mode): a new account's first sync and the sync
// after a block both fail as the user job does, naming INBOX and counting
// what did sync (Archive's one message), as an error note.
TEST(MailActions, AFolderThatDidNotSyncFailsTheFirstSyncAndTheBlock) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");  // its test CA signs the hostile server
  auto server = tovu_test::start_hostile("cut-literal", dc);
  ASSERT_TRUE(server) << "the hostile server gave no port";
  const std::string port = std::to_string(server->port);

  TempDir d;
  auto p = Running::start(d / "data", {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  std::string a = post(*p, "/mail/settings",
                       {"name=work", "host=127.0.0.1", "port=" + port, "user=u", "pass=p", "tls=on"});
  std::string loc = p->location(a);
  EXPECT_EQ(loc.rfind("/mail?folder=", 0), 0u) << a;
  const std::string failed = core::pct_encode("sync failed for INBOX (fetch failed: ");
  EXPECT_NE(loc.find("&note=" + core::pct_encode("account u added \xE2\x80\x94 ") + failed), std::string::npos) << loc;
  EXPECT_NE(loc.find(core::pct_encode("; synced 1 message(s) from 1 folder(s).") + "&err=1"), std::string::npos)
      << loc;

  auto rows = listed(*p, counts_of(*p)["Archive"].folder);
  ASSERT_EQ(rows.size(), 1u);
  a = post(*p, "/mail/block", {"coord=" + rows.begin()->second});
  loc = p->location(a);
  EXPECT_NE(loc.find("note=blocked%20a%40example.org" + kDash), std::string::npos) << loc;
  EXPECT_NE(loc.find(core::pct_encode(" message(s) filed in Junk. ") + failed), std::string::npos) << loc;
  EXPECT_NE(loc.find(core::pct_encode("; synced ")), std::string::npos) << loc;
  EXPECT_NE(loc.find("&err=1"), std::string::npos) << loc;
  p->stop();
  server->child.kill();
}

TEST(MailActions, HostileFormsChangeNothing) {
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  write_file(d / "two.mbox", kMbox);
  ASSERT_NE(p->import_file(d / "two.mbox").find("HTTP/1.1 303"), std::string::npos);
  const std::string before = p->body("/mail/counts");
  const std::string msg = "70.1.1.1";
  struct Case {
    std::string path;
    std::vector<std::string> fields;
    std::string want;  // in the answer's head or body
  };
  const std::string huge(5000, 'x');
  const std::vector<Case> cases = {
      {"/mail/flag", {"coord=" + msg, "action=explode"}, "unknown%20action"},
      {"/mail/spam", {"coord=" + msg, "action=SPAM!"}, "unknown%20action"},
      {"/mail/block", {"coord=" + msg, "action=unblock-all"}, "unknown%20action"},
      {"/mail/flag", {"coord=3.1.1.1", "action=read"}, "no message given"},
      {"/mail/delete", {"coord=70.0.0.2"}, "no message given"},
      {"/mail/block", {"coord=10.1.1.1"}, "block: no message in the request"},
      {"/mail/move", {"to=1", "coord=7.1.1.1"}, "no message given"},
      {"/mail/move", {"to=300", "coord=" + msg}, "no destination folder given"},
      {"/mail/move", {"to=9", "coord=" + msg}, "that folder is no longer in the store"},
      {"/mail/flag", {"coord=70.1.9.9", "action=read"}, "that%20message%20is%20no%20longer%20in%20the%20store"},
      {"/mail/spam", {"coord=70.1.9.9", "action=spam"}, "that%20message%20is%20no%20longer%20in%20the%20store"},
      {"/mail/flag", {"coord=" + msg, "ident=0123456789abcdef"}, "another%20message"},
      {"/mail/delete", {"coord=" + msg, "ident=0123456789abcdef"}, "another%20message"},
      {"/mail/flag", {"coord=" + msg, "ident=" + huge}, "longer than this form allows"},
      {"/mail/move", {"to=1", "coord=" + msg, "ident=" + huge}, "longer than this form allows"},
      {"/mail/rules", {"field=from", "mode=contains", "pattern=" + huge, "folder=F"}, "longer than 120 characters"},
      {"/mail/rules", {"action=move", "id=nope", "dir=up"}, "that rule no longer exists"},
      {"/mail/addressbook", {"name=" + huge, "email=a@b"}, "name is longer than 60 characters"},
      {"/mail/addressbook", {"action=save-list", "name=Team", "members=" + huge}, "is not one email address"},
      {"/mail/addressbook", {"action=quickadd", "coord=70.0.0.6"}, "bad message coordinate"},
      {"/mail/settings", {"action=delete", "id=nobody"}, "no account with id nobody"},
      // Settings values out of range or not numbers take their bounds.
      {"/mail/settings", {"action=spam", "threshold=2"}, "files as junk above 0.99."},
      {"/mail/settings", {"action=spam", "threshold=nan"}, "files as junk above 0.70."},
      {"/mail/settings", {"action=unblock", "addr= X@Y.org "}, "x@y.org is no longer blocked."},
  };
  for (const auto& k : cases) {
    std::string a = post(*p, k.path, k.fields);
    EXPECT_NE(a.find(k.want), std::string::npos) << k.path << " " << k.fields[0].substr(0, 40) << "\n" << a.substr(0, 600);
  }
  EXPECT_EQ(p->body("/mail/counts"), before);
  p->stop();
  EXPECT_EQ(run_sorvaline(data, {"--dump", "70.0.0.3"}).out.find("pattern"), std::string::npos);
  EXPECT_EQ(run_sorvaline(data, {"--dump", "70.0.0.8"}).out.find("blocked\":[\""), std::string::npos);
}

}  // namespace

namespace {

// The counts a run saves at its stop carry over to the next start, and the
// counts stay right when that saved state no longer fits the store: after
// a kill -9 (nothing saved, writes since) and after more writes.
TEST(MailProgram, CountsStayRightAcrossStopsKillsAndImports) {
  TempDir d;
  std::string data = d / "data";
  write_file(d / "two.mbox", kMbox);
  auto expect_counts = [](const Running& p, int count, int unread, const char* when) {
    auto c = counts_of(p);
    EXPECT_EQ(c["Imported"].count, count) << when;
    EXPECT_EQ(c["Imported"].unread, unread) << when;
  };
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  ASSERT_NE(p->location(p->import_file(d / "two.mbox")).find("imported%202"), std::string::npos);
  auto rows = listed(*p, 1);
  ASSERT_EQ(rows.count("This week"), 1u);
  (void)post(*p, "/mail/flag", {"coord=" + rows["This week"], "action=unread"});
  expect_counts(*p, 2, 1, "after the import and a mark unread");
  p->stop();
  struct stat st {};
  ASSERT_EQ(::stat((data + "/mail-counts.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  p = Running::start(data);
  ASSERT_TRUE(p);
  expect_counts(*p, 2, 1, "from the saved counts");
  write_file(d / "again.mbox", other_ids(kMbox, "again-"));
  ASSERT_NE(p->location(p->import_file(d / "again.mbox")).find("imported%202"), std::string::npos);
  (void)post(*p, "/mail/flag", {"coord=" + rows["This week"], "action=read"});
  expect_counts(*p, 4, 0, "after a second import");
  ::kill(p->child.pid(), SIGKILL);
  (void)p->child.wait(std::chrono::seconds(15));

  // The saved counts name the store as the first run left it: not taken.
  p = Running::start(data);
  ASSERT_TRUE(p);
  expect_counts(*p, 4, 0, "after a kill -9");
  p->stop();
  p = Running::start(data);
  ASSERT_TRUE(p);
  expect_counts(*p, 4, 0, "after a stop that followed the kill");
  p->stop();
}

}  // namespace

namespace {

// Uploads go in one after another while the program is killed (-9) at
// some point of one of them: after the restart the store holds every
// message of every upload that was answered as imported, none twice, and
// the next upload continues the uids past all of them.
TEST(MailProgram, AKillDuringImportsLosesNoAnsweredUpload) {
  TempDir d;
  std::string data = d / "data";
  constexpr int kPerFile = 150;
  // Each upload other messages: the same file again would add nothing.
  auto upload = [&](int n) {
    std::string mbox;
    for (int i = 0; i < kPerFile; ++i)
      mbox += "From a@example.org Tue Dec 15 10:00:00 2026\nFrom: a@example.org\nSubject: u" + std::to_string(n) +
              " m" + std::to_string(i) + "\n\n" + std::string(2000, 'x') + "\n";
    write_file(d / "many.mbox", mbox);
    return d / "many.mbox";
  };
  upload(0);
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->location(p->import_file(d / "many.mbox")).rfind("/mail?folder=1&note=imported%20150%20", 0), 0u);
  std::atomic<int> answered{1};
  std::thread uploads([&] {
    for (int i = 0; i < 40; ++i) {
      std::string loc = p->location(p->import_file(upload(i + 1), "1"));
      if (loc.find("imported%20" + std::to_string(kPerFile) + "%20") == std::string::npos) return;
      ++answered;
    }
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  p->kill_now();
  uploads.join();
  const int done = answered;
  ASSERT_GE(done, 4);

  p = Running::start(data);
  ASSERT_TRUE(p);
  const int held = counts_of(*p)["Imported"].count;
  EXPECT_GE(held, done * kPerFile);
  EXPECT_LE(held, (done + 1) * kPerFile);
  ASSERT_NE(p->location(p->import_file(upload(99), "1")).find("imported%20150%20"), std::string::npos);
  EXPECT_EQ(counts_of(*p)["Imported"].count, held + kPerFile);
  p->stop();
  // Seats and uids run on from what the store held after the kill: the
  // first and last message of the new upload.
  auto uid_at_seat = [&](int n) {
    std::string at = "70.1." + std::to_string(n / 254 + 1) + "." + std::to_string(n % 254 + 1);
    auto dump = run_sorvaline(data, {"--dump", at});
    json rec = json::parse(dump.out.substr(std::min(dump.out.find('{'), dump.out.size())), nullptr, false);
    return rec.is_object() ? rec.value("uid", std::uint64_t{0}) : std::uint64_t{0};
  };
  EXPECT_EQ(uid_at_seat(held), static_cast<std::uint64_t>(held) + 1);
  EXPECT_EQ(uid_at_seat(held + kPerFile - 1), static_cast<std::uint64_t>(held + kPerFile));
}

}  // namespace
