// The real sorvaline program syncing a real Dovecot account: the repros of
// an account change and of a local record in a server folder's plane.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "core/proc/proc.h"
#include "dovecot_env.h"
#include "hostile_server.h"
#include "sorvaline/cli.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/mail_plane.h"
#include "sorvaline/records.h"
#include "sorvaline/spam/store.h"
#include "sorvaline/sync/actions.h"
#include "testsupport/service.h"
#include "testsupport/temp_dir.h"

namespace {

using nlohmann::json;
using tovucoords::Czyx;
namespace sv = sorvaline::sync;

const std::string kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

class ProgramSync : public ::testing::Test {
 protected:
  void SetUp() override {
    dc = tovu_test::Dovecot::from_env();
    TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
    tmp.emplace("sorvaline-sync");
    dir = tmp->path;
    image = dir + "/store.img";
    user = dc.new_user("prog");
    imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
  }
  void TearDown() override { tmp.reset(); }

  core::proc::RunOutput run(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "-i", "HOME=" + dir + "/home", "SORVALINE_KEY_HEX=" + kSeed};
    if (trace) argv.push_back("TC_SYNC_TRACE=");
    argv.push_back(SORVALINE_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = core::proc::run(argv, "", std::chrono::seconds(60));
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : core::proc::RunOutput{};
  }
  core::proc::RunOutput sync_as_user() {
    return run({"--host", dc.host, "--port", std::to_string(dc.imaps_port), "--user", user, "--pass", dc.pass,
                "--store", image, "--insecure"});
  }
  core::proc::RunOutput sync_account(const std::string& name) {
    return run({"--account", name, "--store", image, "--insecure"});
  }

  void with_store(const std::function<void(atrest::AtRest&)>& f) {
    auto s = tovustore::durable::DurableStore::open(image);
    ASSERT_TRUE(s.ok()) << s.error().display();
    atrest::AtRest store(std::move(*s), *sorvaline::key_from_env(kSeed.c_str()));
    f(store);
    ASSERT_TRUE(store.flush().ok());
  }
  void add_account(const std::string& id, const std::string& name) {
    with_store([&](atrest::AtRest& s) {
      json doc = {{"accounts", json::array({{{"id", id}, {"name", name}, {"host", dc.host}, {"port", dc.imaps_port},
                                             {"user", user}, {"pass", dc.pass}}})}};
      ASSERT_TRUE(sorvaline::docs::put_page(s, sv::kAccountsAt, "mail accounts", "mail-accounts", doc.dump()).ok());
    });
  }

  // Folder name -> subjects of its plane, and the Bayes model's trained count.
  std::map<std::string, std::vector<std::string>> folders() {
    std::map<std::string, std::vector<std::string>> out;
    with_store([&](atrest::AtRest& s) {
      std::map<int, std::string> names;
      if (auto t = sorvaline::docs::read_json(s, sv::kFolderTableAt); t && t->is_array())
        for (const auto& r : *t) names[r["index"].get<int>()] = r["name"].get<std::string>();
      for (const auto& at : s.keys()) {
        if (at.c != 70 || at.z == 0) continue;
        auto j = sorvaline::docs::read_json(s, at);
        out[names.count(at.z) ? names[at.z] : "?"].push_back(j ? j->value("subject", "") : "");
      }
    });
    for (auto& [k, v] : out) std::sort(v.begin(), v.end());
    return out;
  }
  std::size_t trained() {
    std::size_t n = 0;
    with_store([&](atrest::AtRest& s) { n = sorvaline::spam::load(s).seen.size(); });
    return n;
  }

  sv::ServerSettings server() const {
    sv::ServerSettings s = sv::server(dc.host, dc.imaps_port, user, dc.pass, true, false);
    s.ca_file = dc.ca;
    return s;
  }
  void put(const std::string& box, const std::string& subject) {
    ASSERT_TRUE(imap->append(box, "", tovu_test::message("ann@example.org", subject, "hello " + subject)).ok());
  }

  tovu_test::Dovecot dc;
  bool trace = false;
  std::optional<testsupport::TempDir> tmp;
  std::string dir, image, user;
  std::unique_ptr<sorvaline::imap::Session> imap;
};

// A sync as --user, then an accounts document for the same server and user
// and a sync as --account: the same records, moves and deletions on the
// server followed, the model trained once.
TEST_F(ProgramSync, AccountDocumentForTheSameServerKeepsOneCopy) {
  ASSERT_TRUE(imap->create("Archive").ok());
  for (int i = 1; i <= 6; ++i) put("INBOX", "m" + std::to_string(i));
  put("Archive", "old");
  auto first = sync_as_user();
  ASSERT_EQ(first.status, 0) << first.err;
  auto before = folders();
  ASSERT_EQ(before["INBOX"].size(), 6u);
  std::size_t trained_once = trained();
  EXPECT_GT(trained_once, 0u);

  add_account("w1", "Work");
  ASSERT_TRUE(sv::server_move(server(), "INBOX", 2, "Archive").ok());
  ASSERT_TRUE(sv::server_delete(server(), "INBOX", 3).ok());
  auto second = sync_account("Work");
  ASSERT_EQ(second.status, 0) << second.err;
  auto after = folders();
  EXPECT_EQ(after["INBOX"], (std::vector<std::string>{"m1", "m4", "m5", "m6"})) << second.out << second.err;
  EXPECT_EQ(after["Archive"], (std::vector<std::string>{"m2", "old"})) << second.out << second.err;
  EXPECT_NE(second.err.find("removed 2 stale message record(s)"), std::string::npos) << second.err;
  // Only the moved message is new to the model.
  EXPECT_EQ(trained(), trained_once + 1);

  auto third = sync_account("Work");
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_NE(third.err.find("INBOX: 4 on the server, 4 stored \xe2\x80\x94 unchanged"), std::string::npos) << third.err;
  EXPECT_EQ(folders(), after);
  EXPECT_EQ(trained(), trained_once + 1);
}

// A record with a uid but no source keys in the INBOX plane (imported by
// hand) stays as it is, and the real message with that uid arrives beside it.
TEST_F(ProgramSync, LocalRecordWithAUidDoesNotHideNewMail) {
  put("INBOX", "first");
  ASSERT_EQ(sync_as_user().status, 0);
  uint8_t inbox = 0;
  with_store([&](atrest::AtRest& s) {
    auto t = sorvaline::docs::read_json(s, sv::kFolderTableAt);
    for (const auto& r : *t)
      if (r["name"] == "INBOX") inbox = r["index"].get<uint8_t>();
    json local = {{"attachments", json::array()}, {"bytes", 3}, {"content_type", "text/plain"}, {"date", ""},
                  {"flags", json::array({"Flagged"})}, {"from", "me"}, {"headers", json::object()}, {"html", ""},
                  {"subject", "imported"}, {"text", "x"}, {"uid", 2}};
    ASSERT_TRUE(sorvaline::docs::put_page(s, Czyx{70, inbox, 1, 100}, "imported", "mail-msg", local.dump()).ok());
  });
  put("INBOX", "second");  // gets uid 2 on the server
  auto r = sync_as_user();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(folders()["INBOX"], (std::vector<std::string>{"first", "imported", "second"})) << r.out << r.err;
  with_store([&](atrest::AtRest& s) {
    auto j = sorvaline::docs::read_json(s, Czyx{70, inbox, 1, 100});
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["flags"], json::array({"Flagged"}));
  });
  // Once the server message is gone, the local record still stays.
  ASSERT_TRUE(sv::server_delete(server(), "INBOX", 2).ok());
  ASSERT_EQ(sync_as_user().status, 0);
  EXPECT_EQ(folders()["INBOX"], (std::vector<std::string>{"first", "imported"}));
}

// A sync folds its log into the image only once the log is large and
// mostly written over: a first sync's log holds live records only and stays
// (a clean reopen finds them in place), while a run that rewrites every
// record leaves half of a large log dead and folds it. Every record the run
// reported is there either way.
TEST_F(ProgramSync, SyncFoldsALargeLogOnceMostOfItIsWrittenOver) {
  struct Case {
    const char* name;
    int messages;
    std::size_t body_bytes;
    bool reflag;  // mark every message seen on the server and sync again
    bool folded;
  };
  const Case cases[] = {{"small", 2, 200, false, false},
                        {"large first sync", 40, 300000, false, false},
                        {"large, then every record rewritten", 40, 300000, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user = dc.new_user(std::string("fold") + std::to_string(&c - cases));
    imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    std::system(("rm -f '" + dir + "'/store.*").c_str());
    std::string line(76, 'x');
    std::string body;
    while (body.size() < c.body_bytes) body += line + "\r\n";
    std::vector<std::string> subjects;
    for (int i = 0; i < c.messages; ++i) {
      subjects.push_back("big " + std::to_string(i));
      ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("ann@example.org", subjects.back(), body)).ok());
    }
    auto r = sync_as_user();
    ASSERT_EQ(r.status, 0) << r.err;
    if (c.reflag) {
      for (int uid = 1; uid <= c.messages; ++uid)
        ASSERT_TRUE(sv::set_seen(server(), "INBOX", std::uint32_t(uid), true).ok());
      r = sync_as_user();
      ASSERT_EQ(r.status, 0) << r.err;
    }
    EXPECT_EQ(r.err.find("checkpoint failed"), std::string::npos) << r.err;
    auto held = r.out.find("sealed store holds ");
    ASSERT_NE(held, std::string::npos) << r.out;
    std::size_t reported = std::stoul(r.out.substr(held + 19));

    auto wal = core::read_file(dir + "/store.wal");
    ASSERT_TRUE(wal.ok());
    EXPECT_EQ(wal->size() == 9, c.folded) << wal->size() << " log bytes";
    with_store([&](atrest::AtRest& s) { EXPECT_EQ(s.keys().size(), reported); });
    std::sort(subjects.begin(), subjects.end());
    EXPECT_EQ(folders()["INBOX"], subjects);
  }
}

// A no-change run takes the match keys from the summary the run before
// left. A change by another writer of the store in between (the desktop
// program deleting a record or changing its flags) makes the next run read
// every record, so the change is seen and mended from the server; the run
// after that trusts its own summary again.
TEST_F(ProgramSync, ChangeByAnotherWriterIsNotHiddenBySummary) {
  struct Case {
    const char* what;
    std::function<void(atrest::AtRest&, const Czyx&)> change;
    const char* line;  // what the run after the change reports for INBOX
  };
  const Case cases[] = {
      {"record deleted", [](atrest::AtRest& s, const Czyx& at) { ASSERT_TRUE(s.delete_record(at).ok()); },
       "INBOX: 3 on the server, fetching 1 new"},
      {"flags changed", [](atrest::AtRest& s, const Czyx& at) {
         auto j = sorvaline::docs::read_json(s, at);
         ASSERT_TRUE(j);
         (*j)["flags"] = json::array({"Flagged"});
         ASSERT_TRUE(sorvaline::docs::put_page(s, at, "m", "mail-msg", j->dump()).ok());
       },
       "INBOX: 3 on the server, nothing new to fetch"},
  };
  trace = true;
  for (int i = 1; i <= 3; ++i) put("INBOX", "m" + std::to_string(i));
  auto first = sync_as_user();
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("every record read"), std::string::npos) << first.err;
  auto want = folders();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto quiet = sync_as_user();
    ASSERT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_NE(quiet.err.find("from the summary, 0 read again"), std::string::npos) << quiet.err;
    EXPECT_NE(quiet.err.find("INBOX: 3 on the server, 3 stored \xe2\x80\x94 unchanged"), std::string::npos) << quiet.err;

    Czyx victim{};
    with_store([&](atrest::AtRest& s) {
      for (const auto& at : s.keys())
        if (at.c == 70 && at.z != 0) victim = at;
      ASSERT_NE(victim.c, 0);
      c.change(s, victim);
    });
    auto after = sync_as_user();
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_NE(after.err.find("every record read"), std::string::npos) << after.err;
    EXPECT_NE(after.err.find(c.line), std::string::npos) << after.err;
    EXPECT_EQ(folders(), want) << after.err;
    with_store([&](atrest::AtRest& s) {
      for (const auto& at : s.keys()) {
        if (at.c == 70 && at.z != 0) {
          EXPECT_EQ(sorvaline::docs::read_json(s, at).value_or(json())["flags"], json::array());
        }
      }
    });
  }
}

// Lines a run prints for the user: standard output and the standard error
// lines that are not trace lines.
std::string user_lines(const core::proc::RunOutput& r) {
  std::string out = r.out;
  std::size_t p = 0;
  while (p < r.err.size()) {
    std::size_t e = r.err.find('\n', p);
    if (e == std::string::npos) e = r.err.size();
    std::string line = r.err.substr(p, e - p);
    if (line.rfind("TRACE", 0) != 0) out += line + "\n";
    p = e + 1;
  }
  return out;
}

// A no-change resync selects no folder the server lists as it was when the
// last run read it whole, and says what a full resync says. Any change on
// the server, in the store, in the summary or in the window makes the next
// run select and read the folder again, and it ends with the right records;
// the run after it skips again.
TEST_F(ProgramSync, ResyncSkipsFoldersTheServerListsUnchanged) {
  trace = true;
  ASSERT_TRUE(imap->create("Archive").ok());
  ASSERT_TRUE(imap->create("Empty").ok());
  for (int i = 1; i <= 3; ++i) put("INBOX", "m" + std::to_string(i));
  put("Archive", "old");
  auto sync_with = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> a = {"--host", dc.host, "--port", std::to_string(dc.imaps_port), "--user", user,
                                  "--pass", dc.pass, "--store", image, "--insecure"};
    a.insert(a.end(), extra.begin(), extra.end());
    return run(a);
  };
  auto selected = [](const core::proc::RunOutput& r, const std::string& box) {
    return r.err.find("TRACE select " + box + " took") != std::string::npos;
  };
  auto first = sync_with({});
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_TRUE(selected(first, "INBOX")) << first.err;

  auto quiet = sync_with({});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_FALSE(selected(quiet, "INBOX")) << quiet.err;
  EXPECT_FALSE(selected(quiet, "Archive")) << quiet.err;
  EXPECT_FALSE(selected(quiet, "Empty")) << quiet.err;
  EXPECT_NE(quiet.err.find("Empty: empty"), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.err.find("INBOX: 3 on the server, 3 stored \xe2\x80\x94 unchanged, not re-fetched"), std::string::npos)
      << quiet.err;
  // The same run made to read everything (no summary) says the same.
  ASSERT_EQ(std::remove((dir + "/store.mailsync").c_str()), 0);
  auto full = sync_with({});
  ASSERT_EQ(full.status, 0) << full.err;
  EXPECT_TRUE(selected(full, "INBOX")) << full.err;
  EXPECT_EQ(user_lines(quiet), user_lines(full));

  std::uint8_t inbox_plane = 0;
  with_store([&](atrest::AtRest& s) {
    if (auto t = sorvaline::docs::read_json(s, sv::kFolderTableAt); t && t->is_array())
      for (const auto& r : *t)
        if (r["name"] == "INBOX") inbox_plane = r["index"].get<std::uint8_t>();
  });
  ASSERT_NE(inbox_plane, 0);
  struct Case {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> args;
    std::vector<std::string> inbox;  // subjects held for INBOX afterwards
  };
  const Case cases[] = {
      {"flag changed on the server", [&] { ASSERT_TRUE(sv::set_seen(server(), "INBOX", 2, true).ok()); }, {},
       {"m1", "m2", "m3"}},
      {"message expunged on the server", [&] { ASSERT_TRUE(sv::server_delete(server(), "INBOX", 1).ok()); }, {},
       {"m2", "m3"}},
      {"new message", [&] { put("INBOX", "m4"); }, {}, {"m2", "m3", "m4"}},
      {"record put by another program",
       [&] {
         with_store([&](atrest::AtRest& s) {
           ASSERT_TRUE(sorvaline::docs::put_page(s, *sv::message_seat(inbox_plane, 900), "note", "mail-msg",
                                                 json{{"subject", "local note"}}.dump())
                           .ok());
         });
       },
       {}, {"local note", "m2", "m3", "m4"}},
      {"damaged summary",
       [&] {
         auto f = core::read_file(dir + "/store.mailsync");
         ASSERT_TRUE(f.ok());
         std::string bytes = *f;
         bytes[bytes.size() / 2] ^= 0x5a;
         ASSERT_TRUE(core::write_file_atomic(dir + "/store.mailsync", bytes).ok());
       },
       {}, {"local note", "m2", "m3", "m4"}},
      {"another window", [] {}, {"--limit", "2"}, {"local note", "m3", "m4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    auto after = sync_with(c.args);
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(selected(after, "INBOX")) << after.err;
    auto held = folders();
    EXPECT_EQ(held["INBOX"], c.inbox) << after.err;
    EXPECT_EQ(held["Archive"], std::vector<std::string>{"old"});
    with_store([&](atrest::AtRest& s) {
      for (const auto& at : s.keys()) {
        auto j = at.c == 70 && at.z == inbox_plane ? sorvaline::docs::read_json(s, at) : std::nullopt;
        if (j && j->value("subject", "") == "m2") {
          EXPECT_EQ((*j)["flags"], json::array({"Seen"}));
        }
      }
    });
    auto again = sync_with(c.args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_FALSE(selected(again, "INBOX")) << again.err;
    EXPECT_EQ(folders(), held);
  }
  // The empty folder gets mail: read and stored at once, skipped after.
  put("Empty", "first here");
  auto filled = sync_with({});
  ASSERT_EQ(filled.status, 0) << filled.err;
  EXPECT_TRUE(selected(filled, "Empty")) << filled.err;
  EXPECT_EQ(folders()["Empty"], std::vector<std::string>{"first here"});
  auto still = sync_with({});
  ASSERT_EQ(still.status, 0) << still.err;
  EXPECT_FALSE(selected(still, "Empty")) << still.err;
}

}  // namespace

namespace {

// A server whose FETCH of INBOX breaks off inside a message: the run exits
// as failed, and its last line counts what did sync (Archive) and names
// the folder that did not.
TEST_F(ProgramSync, AFolderThatDidNotSyncFailsTheRun) {
  auto child = tovu_test::start_hostile("cut-literal", dc);
  ASSERT_TRUE(child) << "the hostile server gave no port";
  const std::string port = std::to_string(child->port);
  auto r = run({"--host", "127.0.0.1", "--port", port, "--user", "u", "--pass", "p", "--store", image, "--insecure"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string last = out.substr(out.rfind('\n') + 1);
  EXPECT_EQ(last.rfind("1 folder(s), 1 message(s) stored; sealed store holds ", 0), 0u) << r.out;
  EXPECT_NE(last.find(" record(s); 1 folder(s) failed: INBOX"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("INBOX: fetch failed: "), std::string::npos) << r.err;
  EXPECT_EQ(folders()["Archive"].size(), 1u);
}

}  // namespace
