#include <gtest/gtest.h>

#include <cstdlib>

#include "test_dir.h"
#include "tovustore/durable.h"
#include "tovustore/fault.h"
#include "tovustore/hot_cache.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovustore::Bytes;

namespace {

Bytes val(char c) { return Bytes(10, std::uint8_t(c)); }

// A store with image records 1.0.0.0 .. 1.0.0.(n-1), capacity `cap`.
DurableStore image_store(const TestDir& d, int n, const char* cap) {
  if (cap)
    ::setenv("TOVU_HOT_CAP", cap, 1);
  else
    ::unsetenv("TOVU_HOT_CAP");
  auto s = DurableStore::open(d.file("store.img"));
  EXPECT_TRUE(s.ok());
  for (int i = 0; i < n; ++i) EXPECT_TRUE(s->put({1, 0, 0, std::uint8_t(i)}, val(char('a' + i))).ok());
  EXPECT_TRUE(s->checkpoint().ok());
  ::unsetenv("TOVU_HOT_CAP");
  return std::move(s.value());
}

}  // namespace

TEST(HotCap, FromEnvironmentText) {
  struct Case {
    const char* v;
    std::uint64_t cap;
  };
  const Case cases[] = {
      {nullptr, 2048}, {"", 2048},     {"0", 2048},  {" 7", 2048}, {"7 ", 2048},
      {"-7", 2048},    {"seven", 2048}, {"+7", 7},    {"007", 7},   {"+", 2048},
      {"99999999999999999999999", 2048}, {"1", 1},    {"4096", 4096},
  };
  for (const auto& c : cases) EXPECT_EQ(hot_cap_from(c.v), c.cap) << (c.v ? c.v : "(unset)");
}

TEST(HotCache, ScoresFollowTheTouchRule) {
  HotCache c(4);
  EXPECT_FLOAT_EQ(c.touch(1), 1.0f);
  EXPECT_FLOAT_EQ(c.touch(1), 1.98f);
  EXPECT_FLOAT_EQ(c.touch(1), 2.9404f);
  float s = 0;
  for (int i = 0; i < 1000; ++i) s = c.touch(2);
  EXPECT_LT(s, 50.0f);
  EXPECT_GT(s, 49.0f);
}

TEST(ReadCache, CapacityOneAdmitsOnlyByHigherScore) {
  TestDir d;
  auto s = image_store(d, 2, "1");
  const Czyx a{1, 0, 0, 0}, b{1, 0, 0, 1};
  EXPECT_EQ(s.get(a), val('a'));  // cached, score 1
  EXPECT_EQ(s.stats().warm_records, 1u);
  EXPECT_EQ(s.get(b), val('b'));  // score 1 is not > 1: not cached
  auto st = s.stats();
  EXPECT_EQ(st.warm_records, 1u);
  EXPECT_EQ(st.evictions, 0u);
  EXPECT_EQ(st.disk_reads, 2u);
  EXPECT_EQ(s.get(b), val('b'));  // 1.98 > 1: evicts a
  st = s.stats();
  EXPECT_EQ(st.evictions, 1u);
  EXPECT_EQ(st.disk_reads, 3u);
  EXPECT_EQ(st.hot_hits, 0u);
  EXPECT_EQ(s.get(b), val('b'));  // from the cache
  st = s.stats();
  EXPECT_EQ(st.hot_hits, 1u);
  EXPECT_EQ(st.disk_reads, 3u);
  EXPECT_EQ(st.hot_cap, 1u);
}

TEST(ReadCache, MemoryRecordsAreHitsAndNeverCached) {
  TestDir d;
  auto s = image_store(d, 1, nullptr);
  ASSERT_TRUE(s.put({2, 0, 0, 0}, val('m')).ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s.get({2, 0, 0, 0}), val('m'));
  auto st = s.stats();
  EXPECT_EQ(st.hot_hits, 3u);
  EXPECT_EQ(st.warm_records, 0u);
  EXPECT_EQ(st.disk_reads, 0u);
  EXPECT_EQ(st.writes, 2u);  // the image record and this one
  EXPECT_EQ(st.hot_records, 1u);
  EXPECT_EQ(st.hot_bytes, 10u);
  EXPECT_EQ(st.disk_records, 1u);
  EXPECT_EQ(st.disk_bytes, 10u);
}

TEST(ReadCache, WritesDropTheCachedCopyButKeepTheScore) {
  TestDir d;
  auto s = image_store(d, 2, nullptr);
  const Czyx a{1, 0, 0, 0}, b{1, 0, 0, 1};
  EXPECT_EQ(s.get(a), val('a'));
  EXPECT_EQ(s.get(b), val('b'));
  EXPECT_EQ(s.stats().warm_records, 2u);
  ASSERT_TRUE(s.put(a, val('A')).ok());
  EXPECT_EQ(s.stats().warm_records, 1u);
  EXPECT_EQ(s.get(a), val('A'));
  ASSERT_TRUE(s.erase(b).ok());
  EXPECT_FALSE(s.get(b));
  EXPECT_EQ(s.stats().warm_records, 0u);
  EXPECT_EQ(s.stats().warm_bytes, 0u);
}

TEST(ReadCache, OldScoreCountsAfterRewrite) {
  TestDir d;
  auto s = image_store(d, 2, "1");
  const Czyx a{1, 0, 0, 0}, b{1, 0, 0, 1};
  for (int i = 0; i < 3; ++i) (void)s.get(a);  // a cached, score 2.94
  ASSERT_TRUE(s.put(a, val('A')).ok());        // drops a's copy, keeps the score
  ASSERT_TRUE(s.checkpoint().ok());
  (void)s.get(b);  // b enters the empty cache (score 1)
  (void)s.get(a);  // a: 2.94*0.98+1 > 1: evicts b
  auto st = s.stats();
  EXPECT_EQ(st.evictions, 1u);
  EXPECT_EQ(st.warm_records, 1u);
  EXPECT_EQ(s.get(a), val('A'));
  EXPECT_EQ(s.stats().hot_hits, 3u);  // two cached reads before the rewrite, and this one
}

TEST(ReadCache, FailedImageReadIsAbsentAndUncounted) {
  TestDir d;
  auto s = image_store(d, 1, nullptr);
  set_fault_hook([](FileOp op, const std::string&, std::size_t) {
    FaultAction a;
    if (op == FileOp::Read) a.fail_errno = EIO;
    return a;
  });
  EXPECT_FALSE(s.get({1, 0, 0, 0}));
  set_fault_hook(nullptr);
  auto st = s.stats();
  EXPECT_EQ(st.disk_reads, 0u);
  EXPECT_EQ(st.warm_records, 0u);
  EXPECT_EQ(s.get({1, 0, 0, 0}), val('a'));
}

TEST(ReadCache, EmptyStoreStats) {
  TestDir d;
  ::unsetenv("TOVU_HOT_CAP");
  auto s = DurableStore::open(d.file("store.img"));
  ASSERT_TRUE(s.ok());
  StoreStats want;
  want.hot_cap = 2048;
  EXPECT_EQ(s->stats(), want);
}

// A store read for a long time keeps scores above 1 for the keys it no
// longer reads; a new set of keys, read again and again, still makes its
// way into the cache, whatever the capacity and however the older reads
// were spread.
TEST(HotCache, ANewWorkingSetGetsInAfterLongOlderReading) {
  struct Case {
    std::uint64_t cap;
    std::uint32_t old_keys;  // read `old_reads` times each, earlier
    int old_reads;
    std::uint32_t hot_keys;  // then read round after round
  };
  const Case cases[] = {
      {16, 10000, 3, 8},
      {16, 40, 50, 16},
      {2048, 100000, 2, 1000},
  };
  const Bytes v{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "cap " << c.cap << ", " << c.old_keys << " older keys");
    HotCache cache(c.cap);
    auto read = [&](std::uint32_t k) {
      if (!cache.hit(k)) cache.offer(k, v);
    };
    for (int r = 0; r < c.old_reads; ++r)
      for (std::uint32_t k = 0; k < c.old_keys; ++k) read(k);
    const std::uint32_t first_hot = 1u << 30;
    for (int round = 0; round < 200; ++round)
      for (std::uint32_t k = 0; k < c.hot_keys; ++k) read(first_hot + k);
    std::uint32_t cached = 0;
    for (std::uint32_t k = 0; k < c.hot_keys; ++k) cached += cache.contains(first_hot + k);
    EXPECT_EQ(cached, c.hot_keys);
    EXPECT_LE(cache.scored(), 2 * c.cap);
  }
}
