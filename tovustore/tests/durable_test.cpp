#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <atomic>
#include <map>
#include <memory>
#include <optional>

#include "test_dir.h"
#include "tovustore/durable.h"
#include "tovustore/fault.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovucoords::TovuHeader;
using tovustore::Bytes;

namespace {

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

DurableStore open_ok(const std::string& p, StoreMode mode = StoreMode::Desktop) {
  auto s = DurableStore::open(p, mode);
  if (!s.ok()) ADD_FAILURE() << s.error().display();
  return std::move(s.value());
}

std::string read_text(const std::string& p) {
  auto v = read_file(p);
  return std::string(v.begin(), v.end());
}

// Leaves the store's files as a crash would: no sync, no clean marker, the
// lock file still there (its flock goes with the descriptor).
void crash(DurableStore& s) {
  // Simulated through a child that never closes is the crash test's job;
  // here the marker is removed after a normal close.
  std::string p = s.image_path();
  { DurableStore gone = std::move(s); }
  std::remove(clean_marker(p).c_str());
}

}  // namespace

TEST(DurableStore, EmptyDirectoryOpensWithHeaderOnlyLog) {
  TestDir d;
  auto p = d.file("store.img");
  auto s = open_ok(p);
  EXPECT_TRUE(s.keys().empty());
  EXPECT_EQ(s.last_seq(), 0u);
  EXPECT_EQ(s.wal_len(), 9u);
  EXPECT_FALSE(file_exists(d.file("store.img")));
  EXPECT_FALSE(file_exists(d.file("store.recovery.log")));
  EXPECT_EQ(read_text(d.file("store.wal")), std::string("TOVUWAL1\x01", 9));
  EXPECT_TRUE(file_exists(d.file("store.lock")));
}

TEST(DurableStore, PutCrashReplaysAndNotesRecovery) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({70, 0, 0, 3}, bytes_of("abc")).ok());
    crash(s);
  }
  auto s = open_ok(p);
  EXPECT_EQ(s.frames_replayed(), 1u);
  EXPECT_TRUE(s.unclean());
  EXPECT_EQ(s.get({70, 0, 0, 3}), bytes_of("abc"));
  std::string log = read_text(d.file("store.recovery.log"));
  EXPECT_TRUE(std::regex_match(log, std::regex("epoch=[0-9]+ recovered: checkpoint_seq=0 "
                                               "frames_replayed=1 torn_tail_at=None wal_bytes=37\n")))
      << log;
}

TEST(DurableStore, CleanCloseLeavesMarkerAndNoRecoveryLine) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 2, 3, 4}, bytes_of("x")).ok());
    ASSERT_TRUE(s.put({1, 2, 3, 5}, bytes_of("y")).ok());
  }
  EXPECT_EQ(read_text(d.file("store.clean")), "2");
  EXPECT_FALSE(file_exists(d.file("store.lock")));
  auto s = open_ok(p);
  EXPECT_EQ(s.frames_replayed(), 2u);
  EXPECT_FALSE(s.unclean());
  EXPECT_FALSE(file_exists(d.file("store.clean")));
  EXPECT_FALSE(file_exists(d.file("store.recovery.log")));
}

TEST(DurableStore, TornTailIsCutAndNoted) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 0, 0, 1}, bytes_of("first")).ok());
    ASSERT_TRUE(s.put({1, 0, 0, 2}, bytes_of("second")).ok());
  }
  // A crash after the first frame was written whole: the second lacks its
  // final byte. (After a clean close the same log is refused as cut short.)
  std::filesystem::remove(d.file("store.clean"));
  auto wal = read_file(d.file("store.wal"));
  const std::size_t first_end = 9 + 8 + 17 + 5;
  wal.pop_back();  // the last frame lacks its final byte
  write_file(d.file("store.wal"), wal);
  auto s = open_ok(p);
  EXPECT_EQ(s.torn_tail_at(), first_end);
  EXPECT_EQ(s.frames_replayed(), 1u);
  EXPECT_EQ(s.wal_len(), first_end);
  EXPECT_EQ(s.get({1, 0, 0, 1}), bytes_of("first"));
  EXPECT_FALSE(s.get({1, 0, 0, 2}));
  std::string log = read_text(d.file("store.recovery.log"));
  EXPECT_NE(log.find("torn_tail_at=Some(" + std::to_string(first_end) + ") wal_bytes=" +
                     std::to_string(first_end) + "\n"),
            std::string::npos)
      << log;
}

TEST(DurableStore, ZeroTailAfterLastFrameIsTorn) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 0, 0, 1}, bytes_of("kept")).ok());
  }
  auto wal = read_file(d.file("store.wal"));
  const std::size_t end = wal.size();
  wal.resize(end + 4096, 0);
  write_file(d.file("store.wal"), wal);
  auto s = open_ok(p);
  EXPECT_EQ(s.torn_tail_at(), end);
  EXPECT_EQ(s.wal_len(), end);
  EXPECT_EQ(s.get({1, 0, 0, 1}), bytes_of("kept"));
}

TEST(DurableStore, DeleteAndSequenceNumbers) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({9, 9, 9, 9}, bytes_of("v")).ok());
    ASSERT_TRUE(s.erase({9, 9, 9, 9}).ok());
    ASSERT_TRUE(s.erase({9, 9, 9, 8}).ok());  // absent: still a write
    EXPECT_EQ(s.last_seq(), 3u);
    EXPECT_FALSE(s.get({9, 9, 9, 9}));
  }
  auto s = open_ok(p);
  EXPECT_FALSE(s.get({9, 9, 9, 9}));
  EXPECT_EQ(s.last_seq(), 3u);
  EXPECT_TRUE(s.keys().empty());
  EXPECT_EQ(s.stats().writes, 0u);
}

TEST(DurableStore, PutRecordStampsNextSequence) {
  TestDir d;
  auto s = open_ok(d.file("store.img"));
  for (int i = 0; i < 41; ++i) ASSERT_TRUE(s.put({1, 0, 0, 0}, bytes_of("x")).ok());
  TovuHeader h;
  h.title = "t";
  h.refresh_flags();
  EXPECT_EQ(s.stamped(h).stamp, 42u);
  ASSERT_TRUE(s.put_record({3, 0, 0, 1}, h, bytes_of("body")).ok());
  auto rec = s.get_record({3, 0, 0, 1});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->first.stamp, 42u);
  EXPECT_EQ(rec->first.title, "t");
  EXPECT_EQ(rec->second, bytes_of("body"));
  auto replay = scan_log(wal_path(d.file("store.img")), 0);
  ASSERT_TRUE(replay.ok());
  EXPECT_EQ(replay->frames.back().seq, 42u);
}

TEST(DurableStore, CheckpointMovesEverythingToImage) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    for (std::uint8_t i = 0; i < 50; ++i)
      ASSERT_TRUE(s.put({5, 0, 0, i}, Bytes(i, std::uint8_t(i))).ok());
    ASSERT_TRUE(s.erase({5, 0, 0, 7}).ok());
    ASSERT_TRUE(s.checkpoint().ok());
    EXPECT_EQ(s.wal_len(), 9u);
    auto st = s.stats();
    EXPECT_EQ(st.hot_records, 0u);
    EXPECT_EQ(st.disk_records, 49u);
    for (std::uint8_t i = 0; i < 50; ++i) {
      if (i == 7) {
        EXPECT_FALSE(s.get({5, 0, 0, i}));
        continue;
      }
      EXPECT_EQ(s.get({5, 0, 0, i}), Bytes(i, i));
    }
    ASSERT_TRUE(s.put({5, 0, 0, 1}, bytes_of("new")).ok());
    EXPECT_EQ(s.stats().hot_records, 1u);
    EXPECT_EQ(s.get({5, 0, 0, 1}), bytes_of("new"));
    // A second checkpoint reads image records from the old image.
    ASSERT_TRUE(s.checkpoint().ok());
  }
  auto s = open_ok(p);
  EXPECT_EQ(s.checkpoint_seq(), 52u);
  EXPECT_EQ(s.last_seq(), 52u);
  EXPECT_EQ(s.frames_replayed(), 0u);
  EXPECT_EQ(s.keys().size(), 49u);
  EXPECT_EQ(s.get({5, 0, 0, 1}), bytes_of("new"));
  EXPECT_EQ(s.get({5, 0, 0, 49}), Bytes(49, 49));
  EXPECT_FALSE(file_exists(d.file("store.img.tmp")));
}

TEST(DurableStore, CrashBetweenImageRenameAndLogResetSkipsOldFrames) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 1, 1, 1}, bytes_of("a")).ok());
    ASSERT_TRUE(s.put({1, 1, 1, 2}, bytes_of("b")).ok());
    // The reset fails at its first step: new image in place, log full.
    set_fault_hook([](FileOp op, const std::string& path, std::size_t) {
      FaultAction a;
      if (op == FileOp::Create && path.ends_with(".wal.tmp")) a.fail_errno = EIO;
      return a;
    });
    EXPECT_FALSE(s.checkpoint().ok());
    set_fault_hook(nullptr);
    EXPECT_GT(s.wal_len(), 9u);
    EXPECT_EQ(s.get({1, 1, 1, 2}), bytes_of("b"));
    ASSERT_TRUE(s.put({1, 1, 1, 3}, bytes_of("c")).ok());
  }
  auto s = open_ok(p);
  EXPECT_EQ(s.checkpoint_seq(), 2u);
  EXPECT_EQ(s.frames_replayed(), 1u);  // the two old frames were skipped
  EXPECT_EQ(s.keys().size(), 3u);
  EXPECT_EQ(s.get({1, 1, 1, 1}), bytes_of("a"));
}

TEST(DurableStore, FailedAppendChangesNothingAndLeavesNoPartialFrame) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 0, 0, 1}, bytes_of("one")).ok());
    set_fault_hook([](FileOp op, const std::string& path, std::size_t) {
      FaultAction a;
      if (op == FileOp::Write && path.ends_with(".wal")) a.write_only = 5;  // short, then error
      return a;
    });
    EXPECT_FALSE(s.put({1, 0, 0, 2}, bytes_of("two")).ok());
    set_fault_hook(nullptr);
    EXPECT_EQ(s.last_seq(), 1u);
    EXPECT_FALSE(s.get({1, 0, 0, 2}));
    ASSERT_TRUE(s.put({1, 0, 0, 3}, bytes_of("three")).ok());
    EXPECT_EQ(s.last_seq(), 2u);
  }
  auto s = open_ok(p);  // no damage: the partial frame was cut back
  EXPECT_EQ(s.get({1, 0, 0, 3}), bytes_of("three"));
  EXPECT_FALSE(s.get({1, 0, 0, 2}));
}

TEST(DurableStore, ScanByRecordFlag) {
  TestDir d;
  auto s = open_ok(d.file("store.img"));
  TovuHeader listing;
  listing.title = "l";
  listing.flags = tovucoords::kFlagListing;
  TovuHeader plain;
  plain.title = "p";
  ASSERT_TRUE(s.put_record({8, 0, 0, 2}, listing, bytes_of("a")).ok());
  ASSERT_TRUE(s.put_record({8, 0, 0, 1}, plain, bytes_of("b")).ok());
  ASSERT_TRUE(s.put_record({3, 0, 0, 9}, listing, bytes_of("c")).ok());
  ASSERT_TRUE(s.put({8, 0, 0, 0}, Bytes{1, 0, 0, 0, 13}).ok());  // does not unframe
  EXPECT_EQ(s.scan_by_record_flag(0x0400), (std::vector<Czyx>{{3, 0, 0, 9}, {8, 0, 0, 2}}));
  EXPECT_TRUE(s.scan_by_record_flag(0).empty());
  EXPECT_EQ(s.keys().size(), 4u);
  EXPECT_FALSE(s.get_record({8, 0, 0, 0}));
  EXPECT_TRUE(s.get({8, 0, 0, 0}));
}

TEST(DurableStore, OversizedRecordRefusedBeforeAnyFrame) {
  TestDir d;
  auto s = open_ok(d.file("store.img"));
  Bytes big(kFrameBodyMax - kFrameBodyMin + 1);
  auto r = s.put({1, 0, 0, 0}, big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, StoreErrorKind::Io);
  EXPECT_EQ(s.wal_len(), 9u);
  EXPECT_EQ(s.last_seq(), 0u);
}

TEST(DurableStore, EngineModeReadsSameFiles) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({70, 0, 0, 1}, bytes_of("img")).ok());
    ASSERT_TRUE(s.checkpoint().ok());
    ASSERT_TRUE(s.put({70, 0, 0, 2}, bytes_of("log")).ok());
  }
  {
    auto e = open_ok(p, StoreMode::Engine);
    EXPECT_EQ(e.get({70, 0, 0, 1}), bytes_of("img"));
    EXPECT_EQ(e.get({70, 0, 0, 2}), bytes_of("log"));
    EXPECT_EQ(e.stats().hot_records, 1u);  // the log's record; the image's is read by position
    ASSERT_TRUE(e.put({70, 0, 0, 3}, bytes_of("engine")).ok());
    ASSERT_TRUE(e.delete_batch_durable({{70, 0, 0, 1}}).ok());
  }
  auto s = open_ok(p);
  EXPECT_FALSE(s.get({70, 0, 0, 1}));
  EXPECT_EQ(s.get({70, 0, 0, 3}), bytes_of("engine"));
}

// The engine's checkpoint folds the log into the image like the desktop's:
// it keeps serving every record from memory, and the next open of either
// kind replays nothing and finds the same records.
TEST(DurableStore, EngineCheckpointEmptiesTheLogAndKeepsEveryRecord) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({70, 0, 0, 1}, bytes_of("img")).ok());
    ASSERT_TRUE(s.checkpoint().ok());
    ASSERT_TRUE(s.put({70, 0, 0, 2}, bytes_of("log")).ok());
  }
  const std::map<Czyx, Bytes> want = {{{70, 0, 0, 2}, bytes_of("log")}, {{70, 0, 0, 3}, bytes_of("engine")}};
  {
    auto e = open_ok(p, StoreMode::Engine);
    ASSERT_TRUE(e.put({70, 0, 0, 3}, bytes_of("engine")).ok());
    ASSERT_TRUE(e.erase({70, 0, 0, 1}).ok());
    std::uint64_t seq = e.last_seq();
    ASSERT_TRUE(e.checkpoint().ok());
    EXPECT_EQ(e.wal_len(), 9u);  // the log's header only
    for (const auto& [at, bytes] : want) EXPECT_EQ(e.get(at), bytes);
    ASSERT_TRUE(e.put({70, 0, 0, 4}, bytes_of("after")).ok());
    EXPECT_EQ(e.last_seq(), seq + 1);
    ASSERT_TRUE(e.erase({70, 0, 0, 4}).ok());
  }
  for (StoreMode mode : {StoreMode::Engine, StoreMode::Desktop}) {
    auto s = open_ok(p, mode);
    EXPECT_EQ(s.frames_replayed(), 2u) << "only the writes after the checkpoint";
    EXPECT_EQ(s.keys().size(), want.size());
    for (const auto& [at, bytes] : want) EXPECT_EQ(s.get(at), bytes);
    EXPECT_FALSE(s.get({70, 0, 0, 1}));
  }
}

TEST(DurableStore, DamagedLogRefusesOpenAndIsLeftAlone) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 0, 0, 1}, bytes_of("abc")).ok());
    ASSERT_TRUE(s.put({1, 0, 0, 2}, bytes_of("def")).ok());
  }
  // The open from the files: the side index would take the log as the
  // close left it and find this only when the record is read.
  std::remove(side_index_path(p).c_str());
  auto wal = read_file(d.file("store.wal"));
  wal[9 + 8 + 17] ^= 0x01;  // first frame's value byte
  write_file(d.file("store.wal"), wal);
  auto s = DurableStore::open(p);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, StoreErrorKind::Corrupt);
  EXPECT_TRUE(s.error().display().starts_with("corrupt: write-ahead log damaged at byte 9: frame checksum 0x"))
      << s.error().display();
  EXPECT_EQ(read_file(d.file("store.wal")), wal);
  EXPECT_FALSE(file_exists(d.file("store.lock")));
}

TEST(DurableStore, ReplayOfMostlySupersededLogKeepsOnlyLiveBytes) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(s.put({4, 0, 0, 1}, Bytes(1000, std::uint8_t(i))).ok());
    ASSERT_TRUE(s.put({4, 0, 0, 2}, bytes_of("other")).ok());
  }
  auto s = open_ok(p);
  EXPECT_EQ(s.frames_replayed(), 201u);
  EXPECT_EQ(s.get({4, 0, 0, 1}), Bytes(1000, std::uint8_t(199)));
  EXPECT_EQ(s.get({4, 0, 0, 2}), bytes_of("other"));
  auto st = s.stats();
  EXPECT_EQ(st.hot_records, 2u);
  EXPECT_EQ(st.hot_bytes, 1005u);
  ASSERT_TRUE(s.checkpoint().ok());
  EXPECT_EQ(s.get({4, 0, 0, 1}), Bytes(1000, std::uint8_t(199)));
}

TEST(DurableStore, ReplayedRecordsSurviveRewriteAndCheckpoint) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    for (std::uint8_t i = 0; i < 20; ++i) ASSERT_TRUE(s.put({4, 1, 0, i}, Bytes(50, i)).ok());
  }
  auto s = open_ok(p);
  ASSERT_TRUE(s.put({4, 1, 0, 3}, bytes_of("new")).ok());
  ASSERT_TRUE(s.erase({4, 1, 0, 4}).ok());
  ASSERT_TRUE(s.checkpoint().ok());
  EXPECT_EQ(s.get({4, 1, 0, 3}), bytes_of("new"));
  EXPECT_FALSE(s.get({4, 1, 0, 4}));
  EXPECT_EQ(s.get({4, 1, 0, 19}), Bytes(50, 19));
  EXPECT_EQ(s.keys().size(), 19u);
}

TEST(DurableStore, ParallelReadersShareTheCache) {
  TestDir d;
  auto p = d.file("store.img");
  auto s = open_ok(p);
  for (std::uint8_t i = 0; i < 200; ++i) ASSERT_TRUE(s.put({6, 0, 0, i}, Bytes(64, i)).ok());
  ASSERT_TRUE(s.checkpoint().ok());
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        std::uint8_t x = std::uint8_t((i * 7 + t) % 200);
        if (s.get({6, 0, 0, x}) != Bytes(64, x)) wrong++;
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  auto st = s.stats();
  EXPECT_EQ(st.hot_hits + st.disk_reads, 20000u);
}

namespace {
// Fails the n-th operation of a kind on files whose name ends with `suffix`.
void fail_nth(FileOp kind, std::string suffix, int n) {
  auto count = std::make_shared<int>(0);
  set_fault_hook([=](FileOp op, const std::string& path, std::size_t) {
    FaultAction a;
    if (op == kind && path.ends_with(suffix) && ++*count == n) a.fail_errno = EIO;
    return a;
  });
}
}  // namespace

TEST(DurableStore, FailedCheckpointBeforeRenameLeavesStoreAsItWas) {
  const std::pair<FileOp, const char*> failures[] = {
      {FileOp::Create, ".img.tmp"}, {FileOp::Write, ".img.tmp"},
      {FileOp::Sync, ".img.tmp"},   {FileOp::Rename, ".img"}};
  for (const auto& [op, suffix] : failures) {
    SCOPED_TRACE(suffix);
    TestDir d;
    auto p = d.file("store.img");
    {
      auto s = open_ok(p);
      ASSERT_TRUE(s.put({1, 0, 0, 1}, bytes_of("one")).ok());
      ASSERT_TRUE(s.checkpoint().ok());
      ASSERT_TRUE(s.put({1, 0, 0, 2}, bytes_of("two")).ok());
      auto image_before = read_file(p);
      auto wal_before = s.wal_len();
      fail_nth(op, suffix, 1);
      auto r = s.checkpoint();
      set_fault_hook(nullptr);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().display(), "io: Input/output error (os error 5)");
      EXPECT_EQ(read_file(p), image_before);
      EXPECT_EQ(s.wal_len(), wal_before);
      EXPECT_EQ(s.get({1, 0, 0, 1}), bytes_of("one"));
      EXPECT_EQ(s.get({1, 0, 0, 2}), bytes_of("two"));
      EXPECT_EQ(s.stats().hot_records, 1u);
      ASSERT_TRUE(s.checkpoint().ok());  // and the next one succeeds
    }
    auto s = open_ok(p);
    EXPECT_EQ(s.keys().size(), 2u);
  }
}

TEST(DurableStore, BatchDeleteStopsAtFirstFailure) {
  TestDir d;
  auto p = d.file("store.img");
  auto s = open_ok(p);
  for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(s.put({2, 0, 0, i}, bytes_of("v")).ok());
  fail_nth(FileOp::Write, ".wal", 2);
  auto r = s.delete_batch_durable({{2, 0, 0, 0}, {2, 0, 0, 1}, {2, 0, 0, 2}});
  set_fault_hook(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(s.get({2, 0, 0, 0}));      // applied
  EXPECT_TRUE(s.get({2, 0, 0, 1}));       // failed: unchanged
  EXPECT_TRUE(s.get({2, 0, 0, 2}));       // never tried
  EXPECT_EQ(s.last_seq(), 4u);
}

TEST(DurableStore, LogThatCannotBeCutBackRefusesFurtherWrites) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 0, 0, 1}, bytes_of("kept")).ok());
    set_fault_hook([](FileOp op, const std::string& path, std::size_t) {
      FaultAction a;
      if (op == FileOp::Write && path.ends_with(".wal")) a.write_only = 10;
      if (op == FileOp::Truncate && path.ends_with(".wal")) a.fail_errno = EIO;
      return a;
    });
    EXPECT_FALSE(s.put({1, 0, 0, 2}, bytes_of("lost")).ok());
    set_fault_hook(nullptr);
    auto again = s.put({1, 0, 0, 3}, bytes_of("refused"));
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().text.find("reopen the store"), std::string::npos);
  }
  auto s = open_ok(p);  // the partial frame is a torn tail
  EXPECT_TRUE(s.torn_tail_at().has_value());
  EXPECT_EQ(s.get({1, 0, 0, 1}), bytes_of("kept"));
  EXPECT_EQ(s.keys().size(), 1u);
}

// "No such key", "could not be read" and "does not decode" are three
// different answers; only the display form folds the last two into absent.
TEST(DurableStore, AFailedReadIsNotAnAbsentOne) {
  TestDir d;
  const Czyx good{70, 0, 0, 1}, garbled{70, 0, 0, 2}, missing{70, 0, 0, 9};
  {
    DurableStore s = open_ok(d.file("store.img"));
    TovuHeader h;
    h.title = "t";
    ASSERT_TRUE(s.put_record(good, h, bytes_of("body")).ok());
    ASSERT_TRUE(s.put(garbled, bytes_of("not a frame")).ok());
    ASSERT_TRUE(s.checkpoint().ok());
  }
  DurableStore s = open_ok(d.file("store.img"));

  auto none = s.read_record(missing);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(s.contains(missing));

  auto bad = s.read_record(garbled);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.failure().kind, StoreErrorKind::Corrupt);
  EXPECT_TRUE(s.read(garbled).ok());
  EXPECT_FALSE(s.get_record(garbled).has_value());

  fail_nth(FileOp::Read, "", 1);
  auto failed = s.read_record(good);
  set_fault_hook(nullptr);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.failure().kind, StoreErrorKind::Io);
  EXPECT_NE(failed.failure().text.find("reading 70.0.0.1 from the image"), std::string::npos) << failed.failure().text;
  EXPECT_TRUE(s.contains(good));

  // Nothing was cached by the failure: the next read finds the record.
  auto again = s.read_record(good);
  ASSERT_TRUE(again.ok());
  ASSERT_TRUE(again->has_value());
  EXPECT_EQ((*again)->second, bytes_of("body"));
}

// The write journal: a reader that saw write number N learns which keys
// changed since, across checkpoints, and is told to read everything again
// when the journal cannot answer.
TEST(DurableStore, WriteJournalNamesTheKeysWrittenSince) {
  TestDir d;
  auto p = d.file("store.img");
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 1, 1, 1}, bytes_of("a")).ok());  // seq 1
    ASSERT_TRUE(s.put({1, 1, 1, 2}, bytes_of("b")).ok());  // seq 2
  }
  auto s = open_ok(p);
  ASSERT_EQ(s.open_seq(), 2u);
  ASSERT_TRUE(s.put({1, 1, 1, 3}, bytes_of("c")).ok());  // 3
  ASSERT_TRUE(s.checkpoint().ok());
  ASSERT_TRUE(s.put({1, 1, 1, 1}, bytes_of("a2")).ok());  // 4
  ASSERT_TRUE(s.erase({1, 1, 1, 2}).ok());                // 5
  ASSERT_TRUE(s.put({1, 1, 1, 1}, bytes_of("a3")).ok());  // 6, the same key again
  using Keys = std::optional<std::vector<Czyx>>;
  struct {
    std::uint64_t since;
    Keys want;
  } cases[] = {
      {6, std::vector<Czyx>{}},
      {5, std::vector<Czyx>{{1, 1, 1, 1}}},
      {3, std::vector<Czyx>{{1, 1, 1, 1}, {1, 1, 1, 2}}},
      {2, std::vector<Czyx>{{1, 1, 1, 1}, {1, 1, 1, 2}, {1, 1, 1, 3}}},
      {1, std::nullopt},  // before this open: its writes are not known here
      {0, std::nullopt},
      {7, std::nullopt},  // a number not given yet
  };
  for (const auto& c : cases) EXPECT_EQ(s.changed_since(c.since), c.want) << c.since;
}

TEST(DurableStore, WriteJournalIsBoundedAndSaysSoPastItsReach) {
  TestDir d;
  auto s = open_ok(d.file("store.img"));
  const std::uint64_t n = 140000;  // past what the journal keeps
  for (std::uint64_t i = 0; i < n; ++i)
    ASSERT_TRUE(s.put(Czyx::from_key(static_cast<std::uint32_t>(i % 1000)), bytes_of("v")).ok());
  EXPECT_FALSE(s.changed_since(0));
  auto recent = s.changed_since(n - 3);
  ASSERT_TRUE(recent);
  EXPECT_EQ(recent->size(), 3u);
  auto last_thousand = s.changed_since(n - 1000);
  ASSERT_TRUE(last_thousand);
  EXPECT_EQ(last_thousand->size(), 1000u);
}

namespace {
// The keys an ordered scan visits, each checked against what get() reads.
std::vector<Czyx> scan_matching_gets(const DurableStore& s) {
  std::vector<Czyx> seen;
  auto st = s.scan([&](Czyx at, tovustore::ByteView v) {
    seen.push_back(at);
    EXPECT_EQ(Bytes(v.begin(), v.end()), s.get(at)) << tovucoords::to_text(at);
    return true;
  });
  EXPECT_TRUE(st.ok()) << st.error().display();
  return seen;
}
}  // namespace

// The ordered scan sees what keys() and get() see, whatever form each
// record is in: image (over several read blocks, every other one read by a
// second thread when the image is large), replayed from the log, written
// since, rewritten or deleted after the checkpoint.
TEST(DurableStore, OrderedScanMatchesKeysAndGets) {
  for (const std::uint32_t in_image : {700u, 1400u}) {  // 2.8 MB, 5.6 MB
    SCOPED_TRACE(std::to_string(in_image) + " in the image");
    TestDir d;
    auto p = d.file("store.img");
    auto value = [](std::uint32_t i, std::size_t len) {
      Bytes v(len, std::uint8_t(i));
      v[0] = std::uint8_t(i >> 8);
      return v;
    };
    const std::uint32_t all = in_image + 20;
    {
      auto s = open_ok(p);
      for (std::uint32_t i = 0; i < in_image; ++i) ASSERT_TRUE(s.put(Czyx::from_key(i * 7919u), value(i, 4000)).ok());
      ASSERT_TRUE(s.checkpoint().ok());
      for (std::uint32_t i = in_image; i < all; ++i) ASSERT_TRUE(s.put(Czyx::from_key(i * 7919u), value(i, 10)).ok());
    }
    auto s = open_ok(p);  // in the image, and 20 replayed
    ASSERT_TRUE(s.put(Czyx::from_key(3 * 7919u), bytes_of("rewritten")).ok());
    ASSERT_TRUE(s.erase(Czyx::from_key(5 * 7919u)).ok());
    ASSERT_TRUE(s.put(Czyx::from_key(1), bytes_of("new")).ok());
    const std::vector<Czyx> seen = scan_matching_gets(s);
    EXPECT_EQ(seen, s.keys());
    EXPECT_EQ(seen.size(), all);

    std::size_t visited = 0;
    ASSERT_TRUE(s.scan([&](Czyx, tovustore::ByteView) { return ++visited < 3; }).ok());
    EXPECT_EQ(visited, 3u);

    // A failed image read, of either thread's block, ends the scan with the
    // error, never a short "all".
    for (const int nth : {2, 3}) {
      fail_nth(FileOp::Read, ".img", nth);
      visited = 0;
      auto st = s.scan([&](Czyx, tovustore::ByteView) { return ++visited, true; });
      set_fault_hook(nullptr);
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().display().find("from the image"), std::string::npos) << st.error().display();
      EXPECT_LT(visited, all);
    }
    EXPECT_EQ(scan_matching_gets(s), s.keys());
  }
}

// Long records written since open lie only in the log, in write order. A
// scan sees them in a mapping of the log, a second thread checking every
// other stretch of them when there are many; where no mapping can be had
// it reads them many at a time (by count and by bytes, a record larger
// than a batch included), or one by one where the kernel offers no
// io_uring. Whichever way, they come in key order among short, image and
// replayed records, each checked against its frame: a record changed on
// disk ends the scan as damage, naming it, in either thread's share; a
// scan stopped early stops; and records appended after a scan are seen by
// the next one.
TEST(DurableStore, AScanReadsLongRecordsOfTheLogInKeyOrderAndChecksThem) {
  enum class Path { Mapped, Batched, OneByOne };
  for (const Path path : {Path::Mapped, Path::Batched, Path::OneByOne}) {
    SCOPED_TRACE(path == Path::Mapped ? "mapped" : path == Path::Batched ? "batched reads" : "one read each");
    struct Reads {
      explicit Reads(Path p) {
        set_scan_maps_log(p == Path::Mapped);
        set_plain_batch_reads(p == Path::OneByOne);
      }
      ~Reads() {
        set_scan_maps_log(true);
        set_plain_batch_reads(false);
      }
    } reads(path);
    TestDir d;
    auto p = d.file("store.img");
    auto long_value = [](std::uint32_t i, std::size_t len) {
      Bytes v(len, std::uint8_t(i * 31));
      const std::string mark = "long-" + std::to_string(i) + ";";
      std::copy(mark.begin(), mark.end(), v.begin());
      return v;
    };
    auto long_key = [](std::uint32_t i) { return Czyx::from_key((i * 2654435761u) | 1); };
    {
      auto s = open_ok(p);
      for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(s.put(Czyx::from_key(i * 104729u + 5), bytes_of("image")).ok());
      ASSERT_TRUE(s.checkpoint().ok());
      ASSERT_TRUE(s.put(Czyx::from_key(77), long_value(9999, 6000)).ok());  // replayed by the next open
    }
    auto s = open_ok(p);
    // Over 4 MiB appended and over two stretches of 256 records: the
    // second thread takes part.
    for (std::uint32_t i = 0; i < 300; ++i) {
      const std::size_t len = i % 97 == 0 ? (3u << 19) : 4096 + i;  // a few larger than a batch
      ASSERT_TRUE(s.put(long_key(i), long_value(i, len)).ok());
      if (i % 7 == 0) {
        ASSERT_TRUE(s.put(Czyx::from_key(i * 40503u * 2), bytes_of("short")).ok());
      }
    }
    const std::vector<Czyx> seen = scan_matching_gets(s);
    EXPECT_EQ(seen, s.keys());
    EXPECT_EQ(seen.size(), 50u + 1 + 300 + 43);

    std::size_t visited = 0;
    ASSERT_TRUE(s.scan([&](Czyx, tovustore::ByteView) { return ++visited < 3; }).ok());
    EXPECT_EQ(visited, 3u);

    // Appended after a scan: the next one sees them, in place.
    for (std::uint32_t i = 300; i < 340; ++i) ASSERT_TRUE(s.put(long_key(i), long_value(i, 5000)).ok());
    EXPECT_EQ(scan_matching_gets(s), s.keys());

    // One byte of a long record's value changed in the log behind the
    // store: the first long record in key order (the scan's own thread's
    // share) and the last (the second thread's), in turn.
    const std::vector<Czyx> keys = s.keys();
    std::vector<std::pair<std::size_t, std::uint32_t>> longs;  // (place in key order, i)
    for (std::uint32_t i = 0; i < 340; ++i)
      longs.emplace_back(std::size_t(std::lower_bound(keys.begin(), keys.end(), long_key(i)) - keys.begin()), i);
    std::sort(longs.begin(), longs.end());
    ASSERT_LT(longs.front().first, 256u);
    ASSERT_GE(longs.back().first, 256u);
    for (const std::uint32_t i : {longs.front().second, longs.back().second}) {
      SCOPED_TRACE("record " + std::to_string(i));
      const Bytes log = read_file(d.file("store.wal"));
      const std::string mark = "long-" + std::to_string(i) + ";";
      auto at = std::search(log.begin(), log.end(), mark.begin(), mark.end());
      ASSERT_NE(at, log.end());
      const std::streamoff where = std::streamoff(at - log.begin()) + 100;
      auto poke = [&](char c) {
        std::fstream f(d.file("store.wal"), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(where);
        f.put(c);
      };
      poke('!');
      auto st = s.scan([](Czyx, tovustore::ByteView) { return true; });
      ASSERT_FALSE(st.ok());
      EXPECT_TRUE(st.error().display().starts_with("corrupt: the record at " + tovucoords::to_text(long_key(i)) +
                                                   " is damaged"))
          << st.error().display();
      poke(char(log[std::size_t(where)]));
    }
  }
}

// Records replayed at open, and long ones written since, are read from the
// log when asked for: a failed log read is an error at every reader (never
// "absent", never a short scan), a checkpoint that cannot read one leaves
// the store as it was, and the next read finds the record.
TEST(DurableStore, AFailedReadOfAReplayedRecordIsAnErrorAndLosesNothing) {
  const Czyx logged{9, 0, 0, 1};
  struct Source {
    const char* name;
    Bytes value;
    bool reopen;  // replayed by the open, else written by this one
  };
  const Source sources[] = {
      {"replayed at open", bytes_of("in the log"), true},
      {"long, written since open", Bytes(20000, 0x5a), false},
  };
  struct Case {
    const char* name;
    std::function<std::string(DurableStore&)> run;  // the refusal, "" for none
  };
  const Case cases[] = {
      {"read",
       [&](DurableStore& s) {
         auto r = s.read(logged);
         return r.ok() ? std::string() : r.error().display();
       }},
      {"scan",
       [&](DurableStore& s) {
         auto r = s.scan([](Czyx, tovustore::ByteView) { return true; });
         return r.ok() ? std::string() : r.error().display();
       }},
      {"checkpoint",
       [&](DurableStore& s) {
         auto r = s.checkpoint();
         return r.ok() ? std::string() : r.error().display();
       }},
  };
  for (const Source& from : sources)
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(from.name) + ", " + c.name);
    TestDir d;
    auto p = d.file("store.img");
    std::optional<DurableStore> open;
    {
      auto s = open_ok(p);
      ASSERT_TRUE(s.put({9, 0, 0, 0}, bytes_of("image")).ok());
      ASSERT_TRUE(s.checkpoint().ok());
      ASSERT_TRUE(s.put(logged, from.value).ok());
      ASSERT_TRUE(s.flush().ok());
      if (!from.reopen) open.emplace(std::move(s));
    }
    if (from.reopen) open.emplace(open_ok(p));
    DurableStore& s = *open;
    EXPECT_EQ(s.stats().hot_records, 1u);
    const auto image_before = read_file(p);
    const auto log_before = read_file(d.file("store.wal"));
    fail_nth(FileOp::Read, ".wal", 1);
    const std::string refusal = c.run(s);
    set_fault_hook(nullptr);
    EXPECT_TRUE(refusal.starts_with("io: ")) << refusal;
    if (std::string(c.name) != "checkpoint") {
      EXPECT_NE(refusal.find("reading 9.0.0.1 from the log"), std::string::npos) << refusal;
    }
    EXPECT_EQ(read_file(p), image_before);
    EXPECT_EQ(read_file(d.file("store.wal")), log_before);
    EXPECT_EQ(s.get(logged), from.value);
    ASSERT_TRUE(s.checkpoint().ok());
    EXPECT_EQ(s.get(logged), from.value);
    EXPECT_EQ(s.stats().hot_records, 0u);
  }
}

// After a sync of the log failed, whether the writes since the last good
// one are on disk is unknown, and a later sync could succeed over pages the
// kernel dropped: the store answers every later write, sync and checkpoint
// with the disk's error until it is opened again. What a flush answered as
// done before is all there after the reopen.
TEST(DurableStore, AfterAFailedSyncNothingMoreIsTakenUntilReopened) {
  TestDir d;
  auto p = d.file("store.img");
  auto fail = std::make_shared<bool>(false);
  set_fault_hook([=](FileOp op, const std::string& path, std::size_t) {
    FaultAction a;
    if (*fail && (op == FileOp::Sync || op == FileOp::SyncAhead) && path.ends_with(".wal")) a.fail_errno = EIO;
    return a;
  });
  const std::string disk = "the disk reported an error (Input/output error (os error 5))";
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 0, 0, 1}, bytes_of("done")).ok());
    ASSERT_TRUE(s.flush().ok());
    ASSERT_TRUE(s.put({1, 0, 0, 2}, bytes_of("unknown")).ok());
    *fail = true;
    auto first = s.flush();
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().display().rfind("io: " + disk + " when the write-ahead log was synced", 0), 0u)
        << first.error().display();
    *fail = false;  // the disk is well again: the store still takes nothing
    const std::string refused = "io: the store takes no more writes until it is reopened: " + disk;
    std::vector<tovustore::durable::DurableStore::RecordPut> run(1);
    run[0].at = {1, 0, 0, 4};
    struct Step {
      const char* name;
      StoreStatus st;
    } steps[] = {
        {"put", s.put({1, 0, 0, 3}, bytes_of("later"))},
        {"erase", s.erase({1, 0, 0, 1})},
        {"delete_durable", s.delete_durable({1, 0, 0, 1})},
        {"put_records", s.put_records(run)},
        {"flush", s.flush()},
        {"checkpoint", s.checkpoint()},
    };
    for (const auto& step : steps) {
      ASSERT_FALSE(step.st.ok()) << step.name;
      EXPECT_EQ(step.st.error().display().rfind(refused, 0), 0u) << step.name << ": " << step.st.error().display();
    }
    EXPECT_FALSE(s.contains({1, 0, 0, 3}));
    EXPECT_EQ(s.get({1, 0, 0, 1}), bytes_of("done"));
  }
  set_fault_hook(nullptr);
  EXPECT_FALSE(file_exists(clean_marker(p))) << "a close whose sync failed is no clean close";
  auto s = open_ok(p);
  EXPECT_EQ(s.get({1, 0, 0, 1}), bytes_of("done"));
  EXPECT_FALSE(s.contains({1, 0, 0, 3}));
  EXPECT_FALSE(s.contains({1, 0, 0, 4}));
  ASSERT_TRUE(s.put({1, 0, 0, 5}, bytes_of("after the reopen")).ok());
  EXPECT_TRUE(s.flush().ok());
}

// A flush syncs the log only when something may be unsynced: after a write,
// or after an open that cannot know (a crash); a clean close leaves a log
// the next open knows to be on disk.
TEST(DurableStore, AFlushWithNothingNewSyncsNothing) {
  TestDir d;
  auto p = d.file("store.img");
  auto syncs = std::make_shared<int>(0);
  set_fault_hook([=](FileOp op, const std::string& path, std::size_t) {
    if (op == FileOp::Sync && path.ends_with(".wal")) ++*syncs;
    return FaultAction{};
  });
  auto flushed = [&](DurableStore& s) {
    const int before = *syncs;
    EXPECT_TRUE(s.flush().ok());
    return *syncs - before;
  };
  {
    auto s = open_ok(p);
    ASSERT_TRUE(s.put({1, 0, 0, 1}, bytes_of("a")).ok());
    EXPECT_EQ(flushed(s), 1);
    EXPECT_EQ(flushed(s), 0) << "nothing written since";
    ASSERT_TRUE(s.put({1, 0, 0, 2}, bytes_of("b")).ok());
    ASSERT_TRUE(s.delete_durable({1, 0, 0, 1}).ok());
    EXPECT_EQ(flushed(s), 0);
  }
  {
    auto s = open_ok(p);  // after a clean close
    EXPECT_EQ(flushed(s), 0);
    crash(s);
  }
  {
    auto s = open_ok(p);  // after a crash: the log may hold unsynced bytes
    EXPECT_EQ(flushed(s), 1);
    EXPECT_EQ(flushed(s), 0);
    EXPECT_EQ(s.get({1, 0, 0, 2}), bytes_of("b"));
  }
  set_fault_hook(nullptr);
}

namespace {

// Every file of a store directory, by name.
std::map<std::string, Bytes> files_of(const TestDir& d) {
  std::map<std::string, Bytes> out;
  for (const auto& e : std::filesystem::directory_iterator(d.path))
    out[e.path().filename().string()] = read_file(e.path().string());
  return out;
}

void cut_file(const std::string& path, std::size_t len) {
  Bytes b = read_file(path);
  ASSERT_LE(len, b.size());
  b.resize(len);
  write_file(path, b);
}

}  // namespace

// A clean close leaves every write it made; files that no longer hold
// them (a log cut short or gone, an image gone) are refused by name and
// left exactly as they are. A torn tail after a crash still recovers.
TEST(DurableStore, FilesShortOfWhatACleanCloseLeftAreRefused) {
  // Writes 1-3 in the image (k1..k3), 4 (k4) and 5 (k2 again) in the log;
  // each frame is 8 + 17 + 100 bytes after the 9-byte header.
  const Czyx k1{1, 0, 0, 1}, k2{1, 0, 0, 2}, k3{1, 0, 0, 3}, k4{1, 0, 0, 4};
  const std::string kCut = "store.wal is cut short: it ends at byte 134 after write 4, but the last clean close left "
                           "it whole with writes up to 5; nothing was changed";
  struct Case {
    const char* name;
    std::function<void(const TestDir&)> change;
    std::optional<std::string> refusal;  // display() of the refusal; none: opens
  };
  const Case cases[] = {
      {"log cut at a frame's end", [](const TestDir& d) { cut_file(d.file("store.wal"), 134); }, "corrupt: " + kCut},
      {"log cut inside a frame", [](const TestDir& d) { cut_file(d.file("store.wal"), 200); }, "corrupt: " + kCut},
      {"log cut to its header", [](const TestDir& d) { cut_file(d.file("store.wal"), 9); },
       "corrupt: store.wal is cut short: it ends at byte 9 after write 3, but the last clean close left it whole "
       "with writes up to 5; nothing was changed"},
      {"log missing", [](const TestDir& d) { std::filesystem::remove(d.file("store.wal")); },
       "corrupt: store.wal is missing: the last clean close left writes up to 5 and store.img holds them up to 3; "
       "nothing was changed"},
      {"image missing", [](const TestDir& d) { std::filesystem::remove(d.file("store.img")); },
       "corrupt: store.img is missing: store.wal starts at write 4, so writes 1 to 3 were in an image that is gone; "
       "nothing was changed"},
      {"image missing after a crash", [](const TestDir& d) {
         std::filesystem::remove(d.file("store.img"));
         std::filesystem::remove(d.file("store.clean"));
       },
       "corrupt: store.img is missing: store.wal starts at write 4, so writes 1 to 3 were in an image that is gone; "
       "nothing was changed"},
      {"image and log missing", [](const TestDir& d) {
         std::filesystem::remove(d.file("store.img"));
         std::filesystem::remove(d.file("store.wal"));
       },
       "corrupt: store.img is missing: the last clean close left 5 writes, and store.wal is missing too; nothing "
       "was changed"},
      {"torn tail after a crash", [](const TestDir& d) {
         std::filesystem::remove(d.file("store.clean"));
         cut_file(d.file("store.wal"), 200);
       },
       std::nullopt},
      {"clean marker of an older program", [](const TestDir& d) { write_file(d.file("store.clean"), {}); },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    {
      auto s = open_ok(p);
      for (Czyx k : {k1, k2, k3}) ASSERT_TRUE(s.put(k, Bytes(100, std::uint8_t(k.x))).ok());
      ASSERT_TRUE(s.checkpoint().ok());
      ASSERT_TRUE(s.put(k4, Bytes(100, 4)).ok());
      ASSERT_TRUE(s.put(k2, Bytes(100, 22)).ok());
    }
    std::filesystem::remove(d.file("store.idx"));  // the files decide, not the cache
    c.change(d);
    const auto before = files_of(d);
    auto opened = DurableStore::open(p);
    if (c.refusal) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().display(), *c.refusal);
      EXPECT_EQ(files_of(d), before);
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    EXPECT_EQ(opened->get(k1), Bytes(100, 1));
    EXPECT_EQ(opened->get(k4), Bytes(100, 4));
  }
}

// A vet that refuses leaves every file as open found it, through the side
// index or not, whatever the store's state; one that accepts sees every
// record and the store then works as any other.
TEST(DurableStore, AVetRunsBeforeAnyFileChanges) {
  for (bool through_index : {true, false}) {
    SCOPED_TRACE(through_index ? "through the side index" : "from the files");
    TestDir d;
    const std::string p = d.file("store.img");
    {
      auto s = open_ok(p);
      ASSERT_TRUE(s.put(Czyx{1, 0, 0, 1}, bytes_of("in the image")).ok());
      ASSERT_TRUE(s.checkpoint().ok());
      ASSERT_TRUE(s.put(Czyx{1, 0, 0, 2}, bytes_of("in the log")).ok());
    }
    if (!through_index) std::filesystem::remove(d.file("store.clean"));
    const auto before = files_of(d);
    std::vector<std::string> seen;
    auto refused = DurableStore::open(p, StoreMode::Desktop, [&](const DurableStore& s) -> StoreStatus {
      for (Czyx k : s.keys()) {
        auto v = s.read(k);
        if (v.ok() && v->has_value()) seen.emplace_back((*v)->begin(), (*v)->end());
      }
      return StoreError::io("refused by the vet");
    });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().display(), "io: refused by the vet");
    EXPECT_EQ(seen, (std::vector<std::string>{"in the image", "in the log"}));
    EXPECT_EQ(files_of(d), before);

    auto s = DurableStore::open(p, StoreMode::Desktop, [](const DurableStore&) -> StoreStatus { return {}; });
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_EQ(s->from_side_index(), through_index);
    ASSERT_TRUE(s->put(Czyx{1, 0, 0, 3}, bytes_of("after")).ok());
    EXPECT_EQ(s->get(Czyx{1, 0, 0, 2}), bytes_of("in the log"));
  }
}
