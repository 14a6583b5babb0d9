// Puts that hand the store their buffer: what is stored, logged and read
// back is exactly what a put of the same bytes by view gives.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "test_dir.h"
#include "tovustore/durable.h"
#include "tovustore/fault.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovucoords::TovuHeader;
using tovustore::Bytes;
using tovustore::ByteView;

namespace {

DurableStore open_ok(const std::string& p) {
  auto s = DurableStore::open(p);
  if (!s.ok()) ADD_FAILURE() << s.error().display();
  return std::move(s.value());
}

Bytes pattern(std::size_t len, unsigned seed) {
  Bytes out(len);
  for (std::size_t i = 0; i < len; ++i) out[i] = std::uint8_t(i * 131 + seed * 7 + (i >> 9));
  return out;
}

// A body with room to be framed in place, as the at-rest layer seals them.
Bytes roomy(const Bytes& body) {
  Bytes out;
  out.reserve(body.size() + tovustore::kFrameHeadRoom);
  out.assign(body.begin(), body.end());
  return out;
}

TovuHeader header_for(unsigned i) {
  TovuHeader h;
  h.title = "message " + std::to_string(i);
  h.doc_type = "mail-msg";
  h.size_bytes = i;
  return h;
}

enum class Close { Clean, CleanWithoutSideIndex, Crash };

void close_as(DurableStore& s, Close how) {
  const std::string p = s.image_path();
  { DurableStore gone = std::move(s); }
  if (how == Close::CleanWithoutSideIndex) std::remove(side_index_path(p).c_str());
  // What a crash leaves for the next open: no clean marker, so the log is
  // scanned and replayed in full.
  if (how == Close::Crash) std::remove(clean_marker(p).c_str());
}

}  // namespace

// Records put by move, by view and framed by the store, small and large
// (both sides of the size where the log stops copying values), rewritten
// once, read back the same before and after a reopen by each road.
TEST(OwnedPut, ReadsBackIdenticalAcrossReopen) {
  struct Case {
    const char* name;
    Close close;
    bool side_index_used;
  };
  const Case cases[] = {
      {"clean close", Close::Clean, true},
      {"clean close, side index gone", Close::CleanWithoutSideIndex, false},
      {"crash", Close::Crash, false},
  };
  const std::size_t sizes[] = {0, 200, 4095, 4096, 4097, 16384, 70000};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    std::vector<std::pair<Czyx, std::pair<TovuHeader, Bytes>>> want;
    {
      auto s = open_ok(p);
      unsigned i = 0;
      for (std::size_t len : sizes) {
        for (int way = 0; way < 3; ++way, ++i) {
          const Czyx at{1, 2, std::uint8_t(i / 250), std::uint8_t(i % 250)};
          const TovuHeader h = header_for(i);
          const Bytes body = pattern(len, i);
          StoreStatus st;
          if (way == 0) st = s.put_record(at, h, roomy(body));
          if (way == 1) st = s.put_record(at, h, Bytes(body));  // no spare room: copied once
          if (way == 2) st = s.put_record(at, h, ByteView(body));
          ASSERT_TRUE(st.ok()) << st.error().display();
          want.push_back({at, {s.stamped(h), body}});
          want.back().second.first.stamp = s.last_seq();
        }
      }
      // A rewrite by move replaces the earlier record.
      const Czyx again = want.front().first;
      const Bytes body = pattern(9000, 99);
      ASSERT_TRUE(s.put_record(again, header_for(99), roomy(body)).ok());
      want.front().second = {header_for(99), body};
      want.front().second.first.stamp = s.last_seq();
      for (const auto& [at, rec] : want) {
        auto got = s.read_record(at);
        ASSERT_TRUE(got.ok() && got->has_value());
        EXPECT_EQ((*got)->second, rec.second);
      }
      ASSERT_TRUE(s.flush().ok());
      close_as(s, c.close);
    }
    auto s = open_ok(p);
    EXPECT_EQ(s.from_side_index(), c.side_index_used);
    EXPECT_EQ(s.keys().size(), want.size());
    for (const auto& [at, rec] : want) {
      auto got = s.read_record(at);
      ASSERT_TRUE(got.ok() && got->has_value()) << tovucoords::to_text(at);
      EXPECT_EQ((*got)->first.title, rec.first.title);
      EXPECT_EQ((*got)->first.stamp, rec.first.stamp);
      EXPECT_EQ((*got)->second, rec.second);
    }
    // And once more out of a new image.
    ASSERT_TRUE(s.checkpoint().ok());
    for (const auto& [at, rec] : want) EXPECT_EQ(s.read_record(at)->value().second, rec.second);
  }
}

// A frame whose value is written beside its head, not copied into the log's
// buffer (a record framed by the caller, or a body whose frame's front goes
// in front of it unjoined), is byte for byte the frame the log format
// defines.
TEST(OwnedPut, LoggedFramesAreTheEncodedFrames) {
  enum Way { FramedByView, FramedByMove, BodyByView, BodyByMove };
  for (Way way : {FramedByView, FramedByMove, BodyByView, BodyByMove})
  for (std::size_t len : {std::size_t(3800), std::size_t(4095), std::size_t(4096), std::size_t(50000)}) {
    SCOPED_TRACE(std::to_string(int(way)) + ", " + std::to_string(len));
    TestDir d;
    const std::string p = d.file("store.img");
    const Czyx at{3, 0, 0, 9};
    const Bytes bytes = pattern(len, 5);
    const TovuHeader h = header_for(7);
    Bytes log_before, framed;
    {
      auto s = open_ok(p);
      ASSERT_TRUE(s.put({3, 0, 0, 1}, ByteView(bytes)).ok());
      log_before = read_file(wal_path(p));
      framed = way == FramedByView || way == FramedByMove ? bytes : tovustore::frame_record(s.stamped(h), bytes);
      StoreStatus st;
      if (way == FramedByView) st = s.put(at, ByteView(bytes));
      if (way == FramedByMove) st = s.put(at, Bytes(bytes));
      if (way == BodyByView) st = s.put_record(at, h, ByteView(bytes));
      if (way == BodyByMove) st = s.put_record(at, h, roomy(bytes));
      ASSERT_TRUE(st.ok()) << st.error().display();
      EXPECT_EQ(s.get(at), framed);
    }
    const Bytes log = read_file(wal_path(p));
    ASSERT_GT(log.size(), log_before.size());
    EXPECT_TRUE(std::equal(log_before.begin(), log_before.end(), log.begin()));
    EXPECT_EQ(Bytes(log.begin() + long(log_before.size()), log.end()),
              encode_frame(2, WalOp::Put, at.key(), framed));
  }
}

namespace {
// Changes one byte of a file in place, as damage on the disk would.
void flip_byte(const std::string& path, std::uint64_t at) {
  Bytes all = read_file(path);
  ASSERT_LT(at, all.size());
  all[at] ^= 0x40;
  write_file(path, all);
}
}  // namespace

// A long record written since the open is read from the log, not from
// memory: every reader (read, scan, checkpoint) gets the bytes written, or,
// when the log no longer holds them, a Corrupt error naming the record and
// its frame, never other bytes. After a checkpoint, records written anew
// are read from the new log.
TEST(OwnedPut, ALongRecordIsReadFromTheLogAndCheckedThere) {
  struct Case {
    const char* name;
    // Where to change a byte of the long record's frame, counted from its
    // start (-1: nowhere).
    long damage_at;
    bool checkpoint_first;
  };
  const Case cases[] = {
      {"as written", -1, false},
      {"as written, after a checkpoint", -1, true},
      {"a value byte changed", 25 + 900, false},
      {"the key changed", 8 + 9, false},
      {"the last byte changed", 25 + 30000 - 1, false},
      {"a value byte changed, after a checkpoint", 25 + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    auto s = open_ok(p);
    const Czyx small{4, 0, 0, 1}, long_at{4, 0, 0, 2}, after{4, 0, 0, 3};
    ASSERT_TRUE(s.put(small, Bytes(pattern(100, 1))).ok());
    if (c.checkpoint_first) {
      ASSERT_TRUE(s.put(long_at, Bytes(pattern(30000, 9))).ok());
      ASSERT_TRUE(s.checkpoint().ok());
    }
    const std::uint64_t frame_at = read_file(wal_path(p)).size();
    const Bytes value = pattern(30000, 2);
    ASSERT_TRUE(s.put(long_at, Bytes(value)).ok());
    ASSERT_TRUE(s.put(after, Bytes(pattern(5000, 3))).ok());
    ASSERT_TRUE(s.flush().ok());
    if (c.damage_at >= 0) flip_byte(wal_path(p), frame_at + std::uint64_t(c.damage_at));

    auto got = s.read(long_at);
    std::optional<Bytes> scanned;
    auto scan = s.scan([&](Czyx at, ByteView v) {
      if (at == long_at) scanned = Bytes(v.begin(), v.end());
      return true;
    });
    if (c.damage_at < 0) {
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, value);
      ASSERT_TRUE(scan.ok()) << scan.error().display();
      EXPECT_EQ(scanned, value);
      EXPECT_EQ(s.stats().hot_bytes, (c.checkpoint_first ? 0u : 100u) + 30000u + 5000u);
      ASSERT_TRUE(s.checkpoint().ok());
      EXPECT_EQ(s.get(long_at), value);
      continue;
    }
    const std::string want = "corrupt: the record at 4.0.0.2 is damaged: it does not match its frame at byte " +
                             std::to_string(frame_at) + " of the write-ahead log";
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), want);
    EXPECT_FALSE(s.get(long_at).has_value());
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error().display(), want);
    EXPECT_FALSE(scanned.has_value());
    // A checkpoint refuses rather than fold the damage into an image; the
    // records beside it still read.
    auto cp = s.checkpoint();
    ASSERT_FALSE(cp.ok());
    EXPECT_EQ(cp.error().display(), want);
    EXPECT_EQ(s.get(small), pattern(100, 1));
    EXPECT_EQ(s.get(after), pattern(5000, 3));
  }
}

// A put whose write fails hands back nothing stored: the record it would
// have replaced (or its absence) stays, every earlier record stays, and
// the next write and the next open find a sound log.
TEST(OwnedPut, AFailedWriteLosesNothingStored) {
  struct Case {
    const char* name;
    FaultAction action;
    std::size_t len;
    bool overwrite;
  };
  FaultAction eio;
  eio.fail_errno = EIO;
  FaultAction cut;
  cut.write_only = 30;
  FaultAction zeros;
  zeros.write_only = 5000;
  zeros.zero_fill = true;
  const Case cases[] = {
      {"error, large, new key", eio, 20000, false},
      {"error, large, over a record", eio, 20000, true},
      {"short write, large, new key", cut, 20000, false},
      {"short write, large, over a record", cut, 20000, true},
      {"zero-filled short write, large", zeros, 20000, true},
      {"short write, small, over a record", cut, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    const Czyx kept{1, 0, 0, 1}, target{1, 0, 0, 2};
    const Bytes kept_body = pattern(12000, 1), old_body = pattern(7000, 2);
    {
      auto s = open_ok(p);
      ASSERT_TRUE(s.put(kept, Bytes(kept_body)).ok());
      if (c.overwrite) {
        ASSERT_TRUE(s.put(target, Bytes(old_body)).ok());
      }
      const std::uint64_t seq = s.last_seq();
      const FaultAction action = c.action;
      set_fault_hook([action](FileOp op, const std::string& path, std::size_t) {
        return op == FileOp::Write && path.ends_with(".wal") ? action : FaultAction{};
      });
      Bytes given = roomy(pattern(c.len, 3));
      EXPECT_FALSE(s.put(target, std::move(given)).ok());
      set_fault_hook(nullptr);
      EXPECT_EQ(s.last_seq(), seq);
      EXPECT_EQ(s.get(kept), kept_body);
      EXPECT_EQ(s.get(target), c.overwrite ? std::optional<Bytes>(old_body) : std::nullopt);
      ASSERT_TRUE(s.put({1, 0, 0, 3}, Bytes(pattern(5000, 4))).ok());
      close_as(s, Close::Crash);
    }
    auto s = open_ok(p);
    EXPECT_FALSE(s.torn_tail_at());
    EXPECT_EQ(s.get(kept), kept_body);
    EXPECT_EQ(s.get(target), c.overwrite ? std::optional<Bytes>(old_body) : std::nullopt);
    EXPECT_EQ(s.get({1, 0, 0, 3}), pattern(5000, 4));
  }
}

namespace {
std::vector<DurableStore::RecordPut> run_of(const std::vector<std::size_t>& sizes, unsigned seed) {
  std::vector<DurableStore::RecordPut> run;
  for (std::size_t i = 0; i < sizes.size(); ++i)
    run.push_back({Czyx{5, 0, 0, std::uint8_t(seed + i)}, header_for(unsigned(seed + i)), roomy(pattern(sizes[i], unsigned(seed + i)))});
  return run;
}
}  // namespace

// A run of records written together gives the log the frames the same puts
// one by one would, reads back the same before and after a reopen by each
// road, and a write cut short or refused leaves the store and its log as
// they were before the run.
TEST(OwnedPut, ARunWritesTheFramesOfItsPutsAllOrNothing) {
  const std::vector<std::size_t> sizes = {0, 200, 4095, 4096, 30000, 70, 9000};
  // The log a put per record makes.
  Bytes one_by_one;
  {
    TestDir d;
    const std::string p = d.file("store.img");
    auto s = open_ok(p);
    for (auto& r : run_of(sizes, 10)) ASSERT_TRUE(s.put_record(r.at, r.header, std::move(r.body)).ok());
    ASSERT_TRUE(s.flush().ok());
    one_by_one = read_file(wal_path(p));
  }
  for (Close how : {Close::Clean, Close::CleanWithoutSideIndex, Close::Crash}) {
    SCOPED_TRACE(int(how));
    TestDir d;
    const std::string p = d.file("store.img");
    auto s = open_ok(p);
    auto run = run_of(sizes, 10);
    ASSERT_TRUE(s.put_records(run).ok());
    ASSERT_TRUE(s.flush().ok());
    EXPECT_EQ(read_file(wal_path(p)), one_by_one);
    EXPECT_EQ(s.last_seq(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i)
      EXPECT_EQ(s.read_record(run[i].at)->value().second, pattern(sizes[i], unsigned(10 + i)));
    close_as(s, how);
    auto again = open_ok(p);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto got = again.read_record(run[i].at);
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ((*got)->first.stamp, i + 1);
      EXPECT_EQ((*got)->second, pattern(sizes[i], unsigned(10 + i)));
    }
  }

  struct Fault {
    const char* name;
    FaultAction action;
  };
  const Fault faults[] = {
      {"refused", {EIO}},
      {"cut short", {0, 5000}},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    TestDir d;
    const std::string p = d.file("store.img");
    auto s = open_ok(p);
    const Czyx before{5, 0, 0, 1};
    ASSERT_TRUE(s.put_record(before, header_for(1), roomy(pattern(6000, 1))).ok());
    const Bytes log_before = read_file(wal_path(p));
    const std::uint64_t seq = s.last_seq();
    auto run = run_of(sizes, 20);
    bool armed = true;
    set_fault_hook([&](FileOp op, const std::string& path, std::size_t) {
      if (op != FileOp::Write || path != wal_path(p) || !armed) return FaultAction{};
      armed = false;
      return f.action;
    });
    const StoreStatus st = s.put_records(run);
    set_fault_hook(nullptr);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(s.last_seq(), seq);
    EXPECT_EQ(read_file(wal_path(p)), log_before);
    for (const auto& r : run) EXPECT_FALSE(s.get(r.at).has_value());
    // The store goes on: the next write lands behind the record before.
    auto next = run_of({300, 12000}, 40);
    ASSERT_TRUE(s.put_records(next).ok());
    ASSERT_TRUE(s.flush().ok());
    close_as(s, Close::Crash);
    auto again = open_ok(p);
    EXPECT_EQ(again.read_record(before)->value().second, pattern(6000, 1));
    EXPECT_EQ(again.read_record(next[1].at)->value().second, pattern(12000, 41));
    EXPECT_EQ(again.keys().size(), 3u);
  }
}
