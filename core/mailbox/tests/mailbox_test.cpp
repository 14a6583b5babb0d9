#include "mailbox/mailbox.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using core::crypto::Bytes;

constexpr std::uint64_t kNow = 1'700'000'000;

struct Dir {
  testsupport::TempDir tmp{"mailbox"};
  std::string path = tmp.path;
};

Bytes env(std::size_t n) { return Bytes(n, 0x42); }

// Clocks the test sets: the wall clock and the monotonic one move apart
// when the test says so.
struct FakeClocks {
  std::shared_ptr<std::atomic<std::uint64_t>> wall = std::make_shared<std::atomic<std::uint64_t>>(kNow);
  std::shared_ptr<std::atomic<std::int64_t>> mono = std::make_shared<std::atomic<std::int64_t>>(5000);
  mailbox::Clocks clocks() const {
    return mailbox::Clocks{[w = wall] { return w->load(); }, [m = mono] { return m->load(); }};
  }
  // Both clocks go on by `secs`.
  void pass(std::int64_t secs) {
    *wall += secs;
    *mono += secs;
  }
};

mailbox::Mailbox open_at(const std::string& dir, const FakeClocks& c) { return *mailbox::Mailbox::open(dir, c.clocks()); }

std::set<std::string> names(const std::string& dir) {
  std::set<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

void put_file(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Mailbox, OpenMakesTheDirectoryAndNamesAFailure) {
  Dir d;
  auto m = mailbox::Mailbox::open(d.path + "/a/b");
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_TRUE(fs::is_directory(d.path + "/a/b"));
  put_file(d.path + "/file", "x");
  auto bad = mailbox::Mailbox::open(d.path + "/file/box");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("creating the mailbox at " + d.path + "/file/box: ", 0), 0u) << bad.error();
}

TEST(Mailbox, LifetimeOfARequestedTtl) {
  struct {
    std::uint64_t ttl, life;
  } cases[] = {{0, 604800}, {1, 60}, {60, 60}, {61, 61}, {3000000, 2592000}};
  Dir d;
  FakeClocks clk_m;
  auto m = open_at(d.path, clk_m);
  for (auto c : cases) {
    auto dep = m.store("a", "b", env(10), c.ttl);
    ASSERT_TRUE(dep.ok()) << dep.error();
    EXPECT_EQ(dep->expires_at, kNow + c.life) << "ttl " << c.ttl;
  }
  *clk_m.wall = UINT64_MAX - 5;
  auto far = m.store("a", "b", env(10), 60);
  ASSERT_TRUE(far.ok());
  EXPECT_EQ(far->expires_at, UINT64_MAX);
}

TEST(Mailbox, TheFileHoldsTheRecordUnderItsId) {
  Dir d;
  FakeClocks clk_m;
  auto m = open_at(d.path, clk_m);
  auto dep = *m.store("alice", "bob", Bytes{1, 2, 3}, 0);
  EXPECT_TRUE(mailbox::is_envelope_id(dep.id)) << dep.id;
  EXPECT_EQ(dep.id.substr(0, 16), "000000006553f100");
  char pid[8];
  std::snprintf(pid, sizeof pid, "%06x", static_cast<unsigned>(::getpid()) & 0xffff);
  EXPECT_EQ(dep.id.substr(17, 6), pid);
  EXPECT_EQ(dep.id.substr(24), "81b637d8");  // sha256("bob") starts 81b637d8
  auto text = core::read_file(d.path + "/" + dep.id + ".json");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\"from\":\"alice\",\"to\":\"bob\",\"ts\":1700000000,\"expires_at\":1700604800,\"env\":\"AQID\"}");
  EXPECT_EQ(names(d.path).size(), 1u);  // no temporary left behind
}

TEST(Mailbox, RecipientQuotaCountsStoredFilesAndTheNewEnvelopePlus48) {
  Dir d;
  FakeClocks clk_m;
  auto m = open_at(d.path, clk_m);
  auto over = m.store("a", "b", env(65489), 0);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "the mailbox for b is full (0 of 65536 bytes); the message was not stored");
  ASSERT_TRUE(m.store("a", "b", env(65488), 0).ok());

  Dir d2;
  FakeClocks clk_m2;
  auto m2 = open_at(d2.path, clk_m2);
  ASSERT_TRUE(m2.store("a", "b", env(40000), 0).ok());
  auto held = m2.stats().first;
  auto second = m2.store("a", "b", env(40000), 0);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "the mailbox for b is full (" + std::to_string(held) +
                                " of 65536 bytes); the message was not stored");
  // Another recipient has its own quota.
  EXPECT_TRUE(m2.store("a", "c", env(40000), 0).ok());
}

TEST(Mailbox, TwoDepositsInOneSecondGetTwoIdsAndComeBackOldestFirst) {
  Dir d;
  FakeClocks clk_m;
  auto m = open_at(d.path, clk_m);
  auto first = *m.store("a", "bob", Bytes{1}, 0);
  auto second = *m.store("a", "bob", Bytes{2}, 0);
  *clk_m.wall = kNow - 10;
  auto older = *m.store("z", "bob", Bytes{3}, 0);
  *clk_m.wall = kNow;
  (void)m.store("a", "carol", Bytes{4}, 0);
  EXPECT_NE(first.id, second.id);
  auto held = m.pending_for("bob");
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].id, older.id);
  EXPECT_EQ(held[0].envelope.from, "z");
  std::set<std::string> ids{held[1].id, held[2].id};
  EXPECT_EQ(ids, (std::set<std::string>{first.id, second.id}));
  EXPECT_TRUE(m.pending_for("Bob").empty());  // byte-for-byte names
  EXPECT_EQ(m.pending_for("carol").size(), 1u);
}

TEST(Mailbox, AckRemovesOnlyAnEnvelopeName) {
  Dir d;
  FakeClocks clk_m;
  auto m = open_at(d.path, clk_m);
  auto dep = *m.store("a", "b", Bytes{1}, 0);
  put_file(d.path + "/rendezvous.json", "[]");
  for (const char* id : {"../rendezvous", "rendezvous", "", "x/../../etc"}) m.ack(id);
  EXPECT_EQ(names(d.path).size(), 2u);
  m.ack(dep.id);
  m.ack(dep.id);  // already gone: nothing happens
  EXPECT_EQ(names(d.path), (std::set<std::string>{"rendezvous.json"}));
}

TEST(Mailbox, SweepRemovesExpiredAndBrokenEnvelopesOnly) {
  Dir d;
  FakeClocks clk_m;
  auto m = open_at(d.path, clk_m);
  auto due = *m.store("a", "b", Bytes{1}, 60);  // expires kNow+60
  auto later = *m.store("a", "b", Bytes{1}, 61);
  const std::string broken = "0000000000000001-000001-00000001";
  put_file(d.path + "/" + broken + ".json", R"({"from":"a","to":"b","ts":1,"env":"AA=="})");
  put_file(d.path + "/listings.json", "[]");
  put_file(d.path + "/0000000000000001-000001-0000000g.json", "not ours");
  EXPECT_EQ(m.pending_for("b").size(), 2u);  // the broken one is never handed over
  auto unreadable = d.path + "/0000000000000002-000001-00000001.json";
  put_file(unreadable, "{}");
  ::chmod(unreadable.c_str(), 0);
  bool root = ::geteuid() == 0;  // root reads anything, so the file is just broken

  clk_m.pass(60);
  auto [count, bytes, jump] = m.sweep();
  EXPECT_FALSE(jump);
  EXPECT_EQ(count, root ? 3u : 2u);
  EXPECT_GT(bytes, 0u);
  auto left = names(d.path);
  EXPECT_FALSE(left.count(due.id + ".json"));
  EXPECT_TRUE(left.count(later.id + ".json"));
  EXPECT_FALSE(left.count(broken + ".json"));
  EXPECT_TRUE(left.count("listings.json"));
  EXPECT_TRUE(left.count("0000000000000001-000001-0000000g.json"));
  EXPECT_EQ(left.count("0000000000000002-000001-00000001.json"), root ? 0u : 1u);
}

TEST(Mailbox, StatsCountOnlyMailboxFiles) {
  Dir d;
  FakeClocks clk_m;
  auto m = open_at(d.path, clk_m);
  put_file(d.path + "/ratings.json", "{}");
  EXPECT_EQ(m.stats(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  (void)*m.store("a", "b", Bytes{1}, 0);
  auto [bytes, count] = m.stats();
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(bytes, fs::file_size(d.path + "/" + m.pending_for("b")[0].id + ".json"));
  auto gone = *mailbox::Mailbox::open(d.path + "/x");
  fs::remove(d.path + "/x");
  EXPECT_EQ(gone.stats(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
  EXPECT_TRUE(gone.pending_for("b").empty());
}

TEST(Mailbox, StoredRecordReaderIsStrict) {
  struct {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"from":"a","to":"b","ts":1,"expires_at":2,"env":"AA==","extra":true})", true},
      {R"({"from":"a","to":"b","ts":1,"expires_at":2,"env":"AA==","to":"c"})", false},
      {R"({"from":"a","to":"b","ts":1,"env":"AA=="})", false},
      {R"({"from":"a","to":"b","ts":-1,"expires_at":2,"env":"AA=="})", false},
      {R"({"from":"a","to":"b","ts":1.5,"expires_at":2,"env":"AA=="})", false},
      {R"({"from":1,"to":"b","ts":1,"expires_at":2,"env":"AA=="})", false},
      {R"(["a","b",1,2,"AA=="])", false},
  };
  for (auto& c : cases) EXPECT_EQ(mailbox::parse_stored(c.text).ok(), c.ok) << c.text;
}

// Deposits run while a sweeper sweeps without pause: every deposit that
// was reported stored is still there afterwards, whole.
TEST(Mailbox, ConcurrentDepositsAndSweepsLoseNothingReportedStored) {
  Dir d;
  FakeClocks clk_m;
  auto m = open_at(d.path, clk_m);
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) (void)m.sweep();
  });
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<std::string>> stored(kThreads);
  std::vector<std::thread> depositors;
  for (int t = 0; t < kThreads; ++t) {
    depositors.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Each recipient is its own, so no quota refuses.
        std::string to = "r" + std::to_string(t) + "-" + std::to_string(i);
        auto dep = m.store("s", to, env(3000), 0);
        if (dep.ok()) stored[t].push_back(dep->id);
      }
    });
  }
  for (auto& th : depositors) th.join();
  done = true;
  sweeper.join();
  std::size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(stored[t].size(), static_cast<std::size_t>(kEach));
    for (const std::string& id : stored[t]) {
      auto text = core::read_file(d.path + "/" + id + ".json");
      ASSERT_TRUE(text.ok()) << id << " was reported stored and is gone";
      EXPECT_TRUE(mailbox::parse_stored(*text).ok()) << id;
      ++total;
    }
  }
  EXPECT_EQ(m.stats().second, total);
}

}  // namespace

namespace {

std::set<std::string> held_ids(const mailbox::Mailbox& m, const std::string& to) {
  std::set<std::string> out;
  for (const auto& h : m.pending_for(to)) out.insert(h.id);
  return out;
}

}  // namespace

// NTP corrects a wrong clock by weeks, either way: every envelope stays
// exactly its lifetime by the monotonic clock, the sweep says what it saw,
// and a deposit made after the jump expires on time too.
TEST(Mailbox, AWallClockJumpDropsNothingYoungAndKeepsNothingForEver) {
  const std::int64_t day = 86400;
  for (std::int64_t jump : {40 * day, -40 * day, 2 * day}) {
    Dir d;
    FakeClocks clk;
    auto m = open_at(d.path, clk);
    auto brief = *m.store("a", "b", env(10), 60);
    auto week = *m.store("a", "b", env(10), 0);
    *clk.wall += jump;  // the monotonic clock does not move
    auto after = *m.store("a", "c", env(10), 120);
    auto first = m.sweep();
    EXPECT_EQ(first.count, 0u) << jump;
    EXPECT_EQ(first.wall_jump, jump);
    EXPECT_FALSE(m.sweep().wall_jump) << "one jump is reported once";
    EXPECT_EQ(held_ids(m, "b"), (std::set<std::string>{brief.id, week.id})) << jump;

    clk.pass(59);
    EXPECT_EQ(m.sweep().count, 0u) << jump;
    clk.pass(1);
    EXPECT_EQ(m.sweep().count, 1u) << jump;
    EXPECT_EQ(held_ids(m, "b"), (std::set<std::string>{week.id}));
    clk.pass(60);
    EXPECT_EQ(m.sweep().count, 1u) << jump;
    EXPECT_TRUE(m.pending_for("c").empty()) << after.id;
    clk.pass(7 * day);
    EXPECT_EQ(m.sweep().count, 1u) << jump;
    EXPECT_EQ(m.stats().second, 0u);
  }
}

// Across a restart the stored deposit time is what the relay knows: an
// envelope keeps the rest of its lifetime, and one whose deposit time lies
// ahead of the clock (it went back) lives one lifetime from now, no more.
TEST(Mailbox, AfterARestartTheStoredDepositTimeCounts) {
  struct {
    std::int64_t wall_at_reopen;  // against the deposit
    std::int64_t left;            // seconds of life it still has
  } cases[] = {{0, 3600}, {1800, 1800}, {3599, 1}, {3600, 0}, {-10 * 86400, 3600}};
  for (const auto& c : cases) {
    Dir d;
    FakeClocks clk;
    auto dep = *open_at(d.path, clk).store("a", "b", env(10), 3600);
    FakeClocks later;
    *later.wall = kNow + c.wall_at_reopen;
    *later.mono = 10;  // a new boot
    auto m = open_at(d.path, later);
    if (c.left > 0) {
      later.pass(c.left - 1);
      EXPECT_EQ(m.sweep().count, 0u) << c.wall_at_reopen;
      EXPECT_EQ(held_ids(m, "b"), (std::set<std::string>{dep.id})) << c.wall_at_reopen;
      later.pass(1);
    }
    EXPECT_EQ(m.sweep().count, 1u) << c.wall_at_reopen;
    EXPECT_TRUE(m.pending_for("b").empty()) << c.wall_at_reopen;
  }
}

// The quota counts what is held once what is due is gone, as before: a
// deposit finds an expired envelope's room free, and the file gone.
TEST(Mailbox, ADepositDoesNotCountWhatIsDue) {
  Dir d;
  FakeClocks clk;
  auto m = open_at(d.path, clk);
  auto brief = *m.store("a", "b", env(40000), 60);
  EXPECT_FALSE(m.store("a", "b", env(40000), 0).ok());
  clk.pass(60);
  ASSERT_TRUE(m.store("a", "b", env(40000), 0).ok());
  EXPECT_FALSE(fs::exists(d.path + "/" + brief.id + ".json"));
  EXPECT_EQ(m.stats().second, 1u);
}

// Files that came or went by other hands (a restore from backup, a file
// removed by hand) are taken into account by the next sweep.
TEST(Mailbox, TheSweepTakesInFilesPutOrRemovedByHand) {
  Dir d;
  FakeClocks clk;
  auto m = open_at(d.path, clk);
  auto mine = *m.store("a", "b", env(40000), 0);
  const std::string planted = "0000000065530000-000001-00000001";
  put_file(d.path + "/" + planted + ".json",
           R"({"from":"x","to":"b","ts":1700000000,"expires_at":1700003600,"env":"AA=="})");
  fs::remove(d.path + "/" + mine.id + ".json");
  EXPECT_TRUE(m.pending_for("b").empty());
  EXPECT_EQ(m.sweep().count, 0u);
  EXPECT_EQ(held_ids(m, "b"), (std::set<std::string>{planted}));
  // The removed envelope's room is free again.
  EXPECT_TRUE(m.store("a", "b", env(40000), 0).ok());
  clk.pass(3600);
  EXPECT_EQ(m.sweep().count, 1u);
}
