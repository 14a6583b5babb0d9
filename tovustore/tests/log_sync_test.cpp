// A long log is synced in the background while it grows; the sync of a
// flush is still its own, and a background sync that failed never lets a
// flush report success without one.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "test_dir.h"
#include "tovustore/durable.h"
#include "tovustore/fault.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovustore::Bytes;

namespace {

DurableStore open_ok(const std::string& p) {
  auto s = DurableStore::open(p);
  if (!s.ok()) ADD_FAILURE() << s.error().display();
  return std::move(s.value());
}

// What the hook saw of the log's syncs, from either thread.
struct Syncs {
  std::atomic<int> own{0}, ahead{0};
  std::atomic<bool> fail_ahead{false}, fail_own{false};
};

std::shared_ptr<Syncs> watch_syncs() {
  auto seen = std::make_shared<Syncs>();
  set_fault_hook([seen](FileOp op, const std::string& path, std::size_t) {
    FaultAction a;
    if (!path.ends_with(".wal")) return a;
    if (op == FileOp::Sync) {
      seen->own++;
      if (seen->fail_own.exchange(false)) a.fail_errno = EIO;
    }
    if (op == FileOp::SyncAhead) {
      seen->ahead++;
      if (seen->fail_ahead.load()) a.fail_errno = EIO;
    }
    return a;
  });
  return seen;
}

// Enough for one background sync: two records of a little over 16 MiB.
constexpr std::size_t kLongRecord = (std::size_t(33) << 20) / 2;

void put_long(DurableStore& s, std::uint8_t plane) {
  for (std::uint8_t i = 0; i < 2; ++i) {
    Bytes big(kLongRecord, std::uint8_t(plane + i));
    ASSERT_TRUE(s.put({plane, 0, 0, i}, std::move(big)).ok());
  }
}

}  // namespace

TEST(LogSync, AFlushAfterABackgroundSyncStillSyncs) {
  struct Case {
    const char* name;
    bool fail_ahead;
    bool fail_own;
    bool first_flush_ok;
  };
  const Case cases[] = {
      {"background sync succeeds", false, false, true},
      {"background sync fails", true, false, false},
      {"the flush's own sync fails", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    auto seen = watch_syncs();
    {
      auto s = open_ok(p);
      seen->fail_ahead = c.fail_ahead;
      put_long(s, 1);
      seen->fail_own = c.fail_own;
      const int own_before = seen->own;
      EXPECT_EQ(s.flush().ok(), c.first_flush_ok);
      EXPECT_EQ(seen->own - own_before, 1) << "the flush syncs the log itself";
      EXPECT_GE(seen->ahead.load(), 1);
      seen->fail_ahead = false;
      // After a failed flush nothing is taken as synced again: the next
      // flush fails without syncing, whatever the disk does now.
      const int own_again = seen->own;
      EXPECT_EQ(s.flush().ok(), c.first_flush_ok);
      EXPECT_EQ(seen->own - own_again, 0);
    }
    set_fault_hook(nullptr);
    auto s = open_ok(p);
    if (c.first_flush_ok) {
      EXPECT_TRUE(s.from_side_index());
    }
    for (std::uint8_t i = 0; i < 2; ++i) EXPECT_EQ(s.get({1, 0, 0, i}).value_or(Bytes()), Bytes(kLongRecord, std::uint8_t(1 + i)));
  }
}

// The background thread is joined when a checkpoint replaces the log and
// when the store closes with a sync just asked for; a log that grows long
// again after a checkpoint is synced in the background again.
TEST(LogSync, TheThreadEndsWithTheLogAndStartsAgainAfterAReset) {
  TestDir d;
  const std::string p = d.file("store.img");
  auto seen = watch_syncs();
  int after_first = 0;
  {
    auto s = open_ok(p);
    put_long(s, 1);
    ASSERT_TRUE(s.flush().ok());
    after_first = seen->ahead;
    EXPECT_GE(after_first, 1);
    ASSERT_TRUE(s.checkpoint().ok());
    put_long(s, 3);  // closed with a background sync just asked for
  }
  EXPECT_GT(seen->ahead.load(), after_first);
  set_fault_hook(nullptr);
  auto s = open_ok(p);
  EXPECT_EQ(s.keys().size(), 4u);
  EXPECT_EQ(s.get({1, 0, 0, 1}).value_or(Bytes()), Bytes(kLongRecord, std::uint8_t(2)));
  EXPECT_EQ(s.get({3, 0, 0, 1}).value_or(Bytes()), Bytes(kLongRecord, std::uint8_t(4)));
}
