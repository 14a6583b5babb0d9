// The account sync against a misbehaving IMAP server (tests/support/
// hostile_imap.py, TLS with the test CA's server certificate): every case
// ends in a clear error or line, in bounded time and memory.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "core/proc/proc.h"
#include "testsupport/wait.h"
#include "sorvaline/records.h"
#include "hostile_server.h"
#include "sync_fixture.h"

using namespace tovu_test;
namespace sv = sorvaline::sync;

namespace {

class Hostile : public SyncTest {
 protected:
  // Starts the server in `mode`; false when it gave no port.
  bool start(const std::string& mode) {
    auto s = start_hostile(mode, dc);
    if (!s) return false;
    child = std::move(s->child);
    port = s->port;
    out = std::move(s->rest);
    return true;
  }
  // Standard output of the server: its first line (waiting up to `wait`), or
  // everything written so far.
  std::string read_out(std::chrono::milliseconds wait, bool first_line = false) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (first_line && out.find('\n') != std::string::npos) {
        std::string line = out.substr(0, out.find('\n'));
        out.erase(0, line.size() + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{child.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, first_line ? static_cast<int>(std::max<long>(0, left.count())) : 0) <= 0) break;
      char buf[65536];
      ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return first_line ? "" : out;
  }

  // A run of the one account against the hostile server.
  sv::SyncRequest request() {
    sv::SyncRequest r;
    r.account = "acct1";
    r.server = settings();
    r.server.port = port;
    r.server.user = "u";
    return r;
  }

  core::Result<sv::SyncOutcome> hostile_sync(std::chrono::milliseconds io = std::chrono::milliseconds(2000),
                                             std::chrono::milliseconds total = std::chrono::milliseconds(4000)) {
    sv::SyncRequest r = request();
    r.server.io_timeout = io;
    r.server.command_timeout = total;
    r.fetch_budget = 4u << 20;
    return sv::sync_account(*store, r, nullptr);
  }

  core::proc::Child child;
  std::string out;
  uint16_t port = 0;
};

using Clock = std::chrono::steady_clock;

// Floods and trickles: each ends in the error that names what happened,
// well within the time the test allows.
TEST_F(Hostile, EndlessAnswersEndInAClearError) {
  struct Case {
    const char* mode;
    bool run_fails;    // the whole sync fails (else: a line, and INBOX did not sync)
    const char* text;  // in the error or in a line
  } cases[] = {
      {"greeting-trickle", true, "failed: the server did not finish answering the greeting within 2 s"},
      {"list-flood", true, "LIST failed: the server sent more than 10000 untagged responses to LIST"},
      {"exists-flood", false, "skip INBOX: select failed: the server sent more than 200000 untagged responses to SELECT"},
      {"fetch-flood", false, "INBOX: fetch failed: the server sent more than 200000 untagged responses to FETCH"},
      {"fetch-trickle", false, "INBOX: fetch failed: the server did not finish answering FETCH within 4 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(start(c.mode));
    auto t0 = Clock::now();
    auto r = hostile_sync();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(20));
    if (c.run_fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().find(c.text), std::string::npos) << r.error();
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_TRUE(has_line(*r, c.text)) << dump_lines(*r);
      ASSERT_EQ(r->failed.size(), 1u) << dump_lines(*r);
      EXPECT_EQ(r->failed[0].folder, "INBOX");
      std::string why = c.text;
      why = why.substr(why.find("INBOX: ") + 7);
      EXPECT_EQ(r->failed[0].error.rfind(why, 0), 0u) << r->failed[0].error;
    }
    child.kill();
    out.clear();
  }
}

// Messages larger than half the fetch budget come one FETCH at a time, and a
// server that sends far more than it announced is cut off.
TEST_F(Hostile, BigBodiesComeOneAtATime) {
  ASSERT_TRUE(start("big"));
  auto r = hostile_sync(std::chrono::milliseconds(10000), std::chrono::milliseconds(60000));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stored, 3u) << dump_lines(*r);
  std::string log = read_out(std::chrono::milliseconds(0));
  for (const char* one : {"UID FETCH 1 (UID ENVELOPE FLAGS BODY.PEEK[])", "UID FETCH 2 (UID ENVELOPE FLAGS BODY.PEEK[])",
                          "UID FETCH 3 (UID ENVELOPE FLAGS BODY.PEEK[])"})
    EXPECT_NE(log.find(one), std::string::npos) << one << "\n" << log;
  auto m = mail();
  ASSERT_EQ(m["INBOX"].size(), 3u);
  for (const auto& [at, j] : m["INBOX"]) EXPECT_EQ(j["bytes"], 3u << 20) << at;
}

// A server without CONDSTORE and LIST-STATUS gets the plain LIST, and a
// resync selects and reads every folder as before.
TEST_F(Hostile, WithoutCondstoreEveryResyncSelects) {
  ASSERT_TRUE(start("big"));
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    auto r = hostile_sync(std::chrono::milliseconds(10000), std::chrono::milliseconds(60000));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->folders, 1u);
    if (run == 1) {
      EXPECT_TRUE(has_line(*r, "INBOX: 3 on the server, 3 stored \u2014 unchanged")) << dump_lines(*r);
    }
    std::string log = read_out(std::chrono::milliseconds(0));
    EXPECT_NE(log.find(" LIST \"\" \"*\"\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("RETURN"), std::string::npos) << log;
    EXPECT_NE(log.find(" SELECT \"INBOX\""), std::string::npos) << log;
    EXPECT_NE(log.find(" FETCH 1:* (UID FLAGS)"), std::string::npos) << log;
    out.clear();
  }
}

TEST_F(Hostile, AServerSendingMoreThanItAnnouncedIsCutOff) {
  ASSERT_TRUE(start("liar"));
  auto r = hostile_sync(std::chrono::milliseconds(10000), std::chrono::milliseconds(60000));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stored, 0u);
  EXPECT_TRUE(has_line(*r, "INBOX: fetch failed: the answer to UID FETCH is larger than")) << dump_lines(*r);
}

// A message asked for and not answered is named in the run's lines and in
// its last progress line, never dropped without a word.
TEST_F(Hostile, AMessageTheServerLeavesOutIsNamed) {
  ASSERT_TRUE(start("skips"));
  sv::SyncRequest req = request();
  std::vector<std::string> said;
  auto r = sv::sync_account(*store, req, [&](const std::string& l) { said.push_back(l); });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stored, 2u) << dump_lines(*r);
  EXPECT_TRUE(has_line(*r, "not stored: INBOX uid 2 (the server sent no usable copy)")) << dump_lines(*r);
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said.back(), "done: 2 message(s) from 1 folder(s); not stored: INBOX uid 2");
  EXPECT_EQ(subjects(mail()["INBOX"]), (std::vector<std::string>{"m1", "m3"}));
}

// Only what was asked is stored, each message once: an answer repeated, or
// one for a message not asked for, adds nothing.
TEST_F(Hostile, AnswersRepeatedOrNotAskedForAreNotStored) {
  ASSERT_TRUE(start("repeats"));
  auto r = hostile_sync();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->stored, 3u) << dump_lines(*r);
  EXPECT_EQ(subjects(mail()["INBOX"]), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// 300 folders do not fit the folder table: INBOX and Junk, listed last, are
// planned first, and the run names what it left out.
TEST_F(Hostile, ManyFoldersKeepInboxAndSayWhatWasLeftOut) {
  ASSERT_TRUE(start("many-folders"));
  auto r = hostile_sync();
  ASSERT_TRUE(r.ok()) << r.error();
  auto table = sorvaline::docs::read_json(*store, sv::kFolderTableAt);
  ASSERT_TRUE(table && table->is_array());
  std::map<std::string, int> planes;
  for (const auto& row : *table) planes[row["name"]] = row["index"];
  EXPECT_EQ(planes["INBOX"], 1);
  EXPECT_EQ(planes["Junk"], 2);
  EXPECT_EQ(table->size(), 254u);
  EXPECT_TRUE(has_line(*r, "skip f299: the store's folder table is full")) << dump_lines(*r);
  EXPECT_TRUE(has_line(*r, "left out 48 folder(s): the store's folder table is full")) << dump_lines(*r);
}

// A FETCH whose answer breaks off inside a message fails that folder: the
// run names it, keeps what the other folder brought, and the folder's
// records stay as they were.
TEST_F(Hostile, AFetchCutInsideAMessageFailsItsFolder) {
  ASSERT_TRUE(start("cut-literal"));
  auto r = hostile_sync();
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->failed.size(), 1u) << dump_lines(*r);
  EXPECT_EQ(r->failed[0].folder, "INBOX");
  EXPECT_EQ(r->failed[0].error.rfind("fetch failed: ", 0), 0u) << r->failed[0].error;
  EXPECT_EQ(sv::failed_names(*r), "INBOX");
  EXPECT_EQ(r->stored, 1u);
  auto m = mail();
  EXPECT_EQ(m["Archive"].size(), 1u);
  EXPECT_EQ(m.count("INBOX"), 0u);
}

// Folders the server says cannot be selected (\NonExistent as well as
// \Noselect) get no row and no SELECT; the others keep every attribute
// the extended LIST gave, and a one-folder run between two full ones
// leaves the table as it was.
TEST_F(Hostile, ListAttributesAreKeptAndNoSelectableFolderIsSkipped) {
  ASSERT_TRUE(start("list-attrs"));
  auto r = hostile_sync();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(has_line(*r, "skip Parent: NonExistent")) << dump_lines(*r);
  EXPECT_TRUE(r->failed.empty()) << dump_lines(*r);
  auto table = sorvaline::docs::read_json(*store, sv::kFolderTableAt);
  ASSERT_TRUE(table && table->is_array());
  std::map<std::string, nlohmann::json> rows;
  for (const auto& row : *table) rows[row["name"]] = row["attrs"];
  const std::map<std::string, nlohmann::json> want = {
      {"INBOX", {"Custom(\"\\\\HasNoChildren\")"}},
      {"Parent/Child", {"Custom(\"\\\\HasNoChildren\")", "Custom(\"\\\\UnMarked\")", "Custom(\"\\\\Archive\")"}},
      {"Junk", {"Custom(\"\\\\HasNoChildren\")", "Custom(\"\\\\Junk\")"}},
      {"Sent", {"Custom(\"\\\\HasNoChildren\")", "Custom(\"\\\\Sent\")"}},
      {"Newsletters", {"Local"}},
  };
  EXPECT_EQ(rows, want) << table->dump();
  std::string log = read_out(std::chrono::milliseconds(0));
  EXPECT_NE(log.find("RETURN (CHILDREN SPECIAL-USE STATUS ("), std::string::npos) << log;
  EXPECT_EQ(log.find("SELECT \"Parent\""), std::string::npos) << log;

  const std::string first = table->dump();
  for (std::optional<std::string> only : {std::optional<std::string>("INBOX"), std::optional<std::string>()}) {
    sv::SyncRequest again;
    again.account = "acct1";
    again.server = settings();
    again.server.port = port;
    again.server.user = "u";
    again.only_folder = only;
    ASSERT_TRUE(sv::sync_account(*store, again, nullptr).ok());
    EXPECT_EQ(sorvaline::docs::read_json(*store, sv::kFolderTableAt)->dump(), first) << only.value_or("(all)");
  }
}

// A sync waiting on a server that went silent in the middle of a FETCH
// ends at once when it is stopped, and at its deadline: long before the
// read time-out, with what the folders before it brought stored and the
// folder table written.
TEST_F(Hostile, AStopOrTheDeadlineEndsASyncStalledInAFetch) {
  for (bool by_stop : {true, false}) {
    SCOPED_TRACE(by_stop ? "stop" : "deadline");
    open_store();
    ASSERT_TRUE(start("stall"));
    sv::SyncRequest req = request();
    req.server.io_timeout = std::chrono::seconds(30);
    std::stop_source stop;
    req.stop = stop.get_token();
    if (!by_stop) req.deadline = core::net::Deadline::after(std::chrono::seconds(3));
    int between = 0;
    req.between_folders = [&] { ++between; };
    std::thread stopper;
    if (by_stop) stopper = std::thread([&] {
      testsupport::eventually([&] { return read_out(std::chrono::milliseconds(0)).find("STALL") != std::string::npos; });
      stop.request_stop();
    });
    auto t0 = Clock::now();
    auto r = sv::sync_account(*store, req, nullptr);
    if (stopper.joinable()) stopper.join();
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(15));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), by_stop ? "the sync was stopped before it finished" : "the sync ran out of time before it finished");
    EXPECT_EQ(r.kind(), by_stop ? core::ErrorKind::other : core::ErrorKind::timeout);
    EXPECT_NE(read_out(std::chrono::milliseconds(0)).find("STALL"), std::string::npos);
    EXPECT_GE(between, 1);
    auto m = mail();
    EXPECT_EQ(m["INBOX"].size(), 1u);
    auto table = sorvaline::docs::read_json(*store, sv::kFolderTableAt);
    ASSERT_TRUE(table && table->is_array());
    EXPECT_EQ(table->size(), 12u) << table->dump();  // with the local Newsletters
    child.kill();
    out.clear();
  }
}

// Someone else writing to the store while the run let it go between two
// folders ends the run there: what it stored is counted, and it says that
// a new run should go on.
TEST_F(Hostile, AWriteBetweenFoldersEndsTheRun) {
  ASSERT_TRUE(start("stall"));
  sv::SyncRequest req = request();
  req.between_folders = [&] {
    tovucoords::TovuHeader h;
    h.title = "someone else";
    ASSERT_TRUE(store->put_record(tovucoords::Czyx{9, 0, 0, 1}, h, atrest::view(std::string("x"))).ok());
  };
  auto r = sv::sync_account(*store, req, nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->store_changed);
  EXPECT_EQ(r->folders, 1u);
  EXPECT_EQ(r->stored, 1u);
  EXPECT_EQ(read_out(std::chrono::milliseconds(0)).find("STALL"), std::string::npos);
  EXPECT_EQ(mail()["INBOX"].size(), 1u);
}

}  // namespace
