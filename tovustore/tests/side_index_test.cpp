// The side index a clean close leaves: an open through it answers exactly
// as an open that reads the files, and damage it cannot see (bytes changed
// while the files kept their size and times) is found when the record is
// read, never handed out as a value; anything it can see sends the open
// back to the files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>

#include "test_dir.h"
#include "tovustore/crc32.h"
#include "tovustore/durable.h"
#include "tovustore/fault.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovustore::Bytes;

namespace {

using Model = std::map<Czyx, Bytes>;

Bytes value(std::uint8_t tag, std::size_t len = 100) {
  Bytes v(len, tag);
  v[0] = std::uint8_t(len);
  return v;
}

DurableStore open_ok(const std::string& p) {
  auto s = DurableStore::open(p);
  if (!s.ok()) ADD_FAILURE() << s.error().display();
  return std::move(s.value());
}

void put(DurableStore& s, Model& m, Czyx at, Bytes v) {
  ASSERT_TRUE(s.put(at, v).ok());
  m[at] = std::move(v);
}

void erase(DurableStore& s, Model& m, Czyx at) {
  ASSERT_TRUE(s.erase(at).ok());
  m.erase(at);
}

// Everything an open tells about the store.
struct Answers {
  std::vector<Czyx> keys;
  std::map<Czyx, Bytes> values;  // through read()
  std::vector<std::pair<Czyx, Bytes>> scanned;
  std::uint64_t last_seq = 0, checkpoint_seq = 0, frames_replayed = 0, wal_len = 0;
  std::uint64_t hot_records = 0, disk_records = 0, hot_bytes = 0, disk_bytes = 0;
  bool unclean = false;
  std::optional<std::uint64_t> torn;
  bool operator==(const Answers&) const = default;
};

Answers answers_of(const DurableStore& s) {
  Answers a;
  a.keys = s.keys();
  for (Czyx k : a.keys) {
    auto v = s.read(k);
    EXPECT_TRUE(v.ok() && v->has_value()) << tovucoords::to_text(k);
    if (v.ok() && v->has_value()) a.values[k] = **v;
  }
  auto st = s.scan([&](Czyx k, tovustore::ByteView v) {
    a.scanned.emplace_back(k, Bytes(v.begin(), v.end()));
    return true;
  });
  EXPECT_TRUE(st.ok()) << st.error().display();
  a.last_seq = s.last_seq();
  a.checkpoint_seq = s.checkpoint_seq();
  a.frames_replayed = s.frames_replayed();
  a.wal_len = s.wal_len();
  const StoreStats stats = s.stats();
  a.hot_records = stats.hot_records;
  a.disk_records = stats.disk_records;
  a.hot_bytes = stats.hot_bytes;
  a.disk_bytes = stats.disk_bytes;
  a.unclean = s.unclean();
  a.torn = s.torn_tail_at();
  return a;
}

std::vector<std::pair<Czyx, Bytes>> as_pairs(const Model& m) { return {m.begin(), m.end()}; }

const Czyx k1{1, 0, 0, 1}, k2{1, 0, 0, 2}, k3{1, 0, 0, 3}, k4{1, 0, 0, 4}, k5{1, 0, 0, 5};

// Three records in the image and two more frames in the log after it (one
// writing k2 over), closed cleanly: an index that names both files.
void fill_image_and_log(const std::string& p, Model& m) {
  auto s = open_ok(p);
  put(s, m, k1, value(1));
  put(s, m, k2, value(2));
  put(s, m, k3, value(3));
  ASSERT_TRUE(s.checkpoint().ok());
  put(s, m, k4, value(4));
  put(s, m, k2, value(22));
}

}  // namespace

// Stores of every shape a close can leave; each opens through the side
// index, answers as the open from the files answers, and takes writes and
// checkpoints afterwards like any store.
TEST(SideIndex, OpenThroughItAnswersAsTheFullOpen) {
  struct Case {
    const char* name;
    std::function<void(const std::string&, Model&)> build;  // leaves the store closed
  };
  const Case cases[] = {
      {"empty", [](const std::string& p, Model&) { open_ok(p); }},
      {"image only",
       [](const std::string& p, Model& m) {
         auto s = open_ok(p);
         for (std::uint8_t i = 1; i <= 5; ++i) put(s, m, Czyx{2, 0, 0, i}, value(i, 50 * i));
         ASSERT_TRUE(s.checkpoint().ok());
       }},
      {"log only, with deletes",
       [](const std::string& p, Model& m) {
         auto s = open_ok(p);
         put(s, m, k1, value(1));
         put(s, m, k2, value(2));
         erase(s, m, k1);
         erase(s, m, k5);  // absent: still a frame
         put(s, m, k2, value(22));
       }},
      {"image, replayed log and writes since",
       [](const std::string& p, Model& m) {
         {
           auto s = open_ok(p);
           put(s, m, k1, value(1));
           put(s, m, k2, value(2));
           put(s, m, k3, value(3));
           ASSERT_TRUE(s.checkpoint().ok());
           put(s, m, k4, value(4));
           put(s, m, k2, value(20, 300));
         }
         auto s = open_ok(p);
         put(s, m, k5, value(5));
         erase(s, m, k3);
         put(s, m, k4, value(40, 7));
       }},
      {"a checkpoint whose log reset failed",
       [](const std::string& p, Model& m) {
         auto s = open_ok(p);
         put(s, m, k1, value(1));
         put(s, m, k2, value(2));
         set_fault_hook([](FileOp op, const std::string& path, std::size_t) {
           FaultAction a;
           if (op == FileOp::Create && path.ends_with(".wal.tmp")) a.fail_errno = EIO;
           return a;
         });
         EXPECT_FALSE(s.checkpoint().ok());
         set_fault_hook(nullptr);
         put(s, m, k3, value(3));  // after the frames the image already holds
       }},
      {"three closes in a row through the index",
       [](const std::string& p, Model& m) {
         for (std::uint8_t round = 0; round < 3; ++round) {
           auto s = open_ok(p);
           put(s, m, Czyx{3, 0, 0, round}, value(round));
           if (round == 1) {
             ASSERT_TRUE(s.checkpoint().ok());
           }
           put(s, m, k1, value(std::uint8_t(10 + round)));
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    Model m;
    c.build(p, m);
    ASSERT_TRUE(file_exists(d.file("store.idx")));

    Answers through_index;
    {
      auto s = open_ok(p);
      EXPECT_TRUE(s.from_side_index());
      EXPECT_FALSE(file_exists(d.file("store.idx"))) << "an open store leaves no index behind";
      through_index = answers_of(s);
    }
    EXPECT_EQ(through_index.scanned, as_pairs(m));
    std::filesystem::remove(d.file("store.idx"));
    {
      auto s = open_ok(p);
      EXPECT_FALSE(s.from_side_index());
      EXPECT_EQ(answers_of(s), through_index);
    }

    // Written, checkpointed and written again after an open through it.
    {
      auto s = open_ok(p);
      EXPECT_TRUE(s.from_side_index());
      put(s, m, Czyx{9, 0, 0, 1}, value(91));
      ASSERT_TRUE(s.checkpoint().ok());
      put(s, m, Czyx{9, 0, 0, 2}, value(92));
      if (!m.empty()) erase(s, m, m.begin()->first);
    }
    auto s = open_ok(p);
    EXPECT_TRUE(s.from_side_index());
    EXPECT_EQ(answers_of(s).scanned, as_pairs(m));
  }
}

namespace {

// Changes one byte of a file and then gives it back its size and times, as
// a disk that silently lost a bit would leave it.
void flip_unseen(const std::string& path, std::size_t at) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  Bytes b = read_file(path);
  ASSERT_LT(at, b.size());
  b[at] ^= 0x10;
  write_file(path, b);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

void shift_mtime(const std::string& path) {
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  times[1].tv_sec += 1;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

// One store (k1..k3 in the image, k2 rewritten and k4 put in the log since),
// closed cleanly, then changed in one way. Through the index or not, every
// read gives the right value or a refusal, never another value; damage in a
// live record the index cannot see is Corrupt at its read, its scan and a
// checkpoint, and the checkpoint leaves the files as they were.
TEST(SideIndex, DamageAfterACleanCloseIsNeverAWrongValue) {
  // Image: header 25, then entries of 8 + 100 bytes in key order. Log:
  // header 9, then frames of 8 + 17 + value bytes in write order.
  const std::size_t k1_value = kImageHeaderLen + 8 + 10, k3_head = kImageHeaderLen + 2 * 108,
                    k2_image_value = kImageHeaderLen + 108 + 8 + 50;
  const std::size_t k4_value = 9 + 25 + 60;
  struct Case {
    const char* name;
    std::function<void(const TestDir&)> change;
    bool through_index;         // the open takes the index
    std::optional<Czyx> broken;  // the record a read must refuse
    Model extra = {};           // records the change adds
  };
  const Case cases[] = {
      {"nothing changed", [](const TestDir&) {}, true, std::nullopt},
      {"image value byte", [&](const TestDir& d) { flip_unseen(d.file("store.img"), k1_value); }, true, k1},
      {"image entry head", [&](const TestDir& d) { flip_unseen(d.file("store.img"), k3_head); }, true, k3},
      {"image record the log supersedes",
       [&](const TestDir& d) { flip_unseen(d.file("store.img"), k2_image_value); }, true, std::nullopt},
      {"image header", [](const TestDir& d) { flip_unseen(d.file("store.img"), 3); }, false, std::nullopt},
      {"log value byte", [&](const TestDir& d) { flip_unseen(d.file("store.wal"), k4_value); }, true, k4},
      {"log frame head", [&](const TestDir& d) { flip_unseen(d.file("store.wal"), 9 + 8 + 9); }, true, k4},
      {"side index byte", [](const TestDir& d) { flip_unseen(d.file("store.idx"), 130); }, false, std::nullopt},
      {"side index cut short",
       [](const TestDir& d) {
         Bytes b = read_file(d.file("store.idx"));
         b.resize(b.size() - 21);
         write_file(d.file("store.idx"), b);
       },
       false, std::nullopt},
      {"a frame the index does not name",
       [](const TestDir& d) {
         Bytes wal = read_file(d.file("store.wal"));
         const Bytes f = encode_frame(6, WalOp::Put, k5.key(), value(5));
         wal.insert(wal.end(), f.begin(), f.end());
         struct stat st;
         ::stat(d.file("store.wal").c_str(), &st);
         write_file(d.file("store.wal"), wal);
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, d.file("store.wal").c_str(), times, 0);
       },
       false, std::nullopt, Model{{k5, value(5)}}},
      {"log written to since", [](const TestDir& d) { shift_mtime(d.file("store.wal")); }, false, std::nullopt},
      {"image copied into place",
       [](const TestDir& d) {
         std::filesystem::copy_file(d.file("store.img"), d.file("copy"));
         std::filesystem::rename(d.file("copy"), d.file("store.img"));
       },
       false, std::nullopt},
      {"no clean marker", [](const TestDir& d) { std::filesystem::remove(d.file("store.clean")); }, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    Model m;
    ASSERT_NO_FATAL_FAILURE(fill_image_and_log(p, m));
    c.change(d);
    for (const auto& [k, v] : c.extra) m[k] = v;

    auto opened = DurableStore::open(p);
    if (!opened.ok()) {
      // Only the open from the files refuses, and only as damage.
      EXPECT_FALSE(c.through_index);
      EXPECT_EQ(opened.error().kind, StoreErrorKind::Corrupt) << opened.error().display();
      continue;
    }
    DurableStore& s = opened.value();
    EXPECT_EQ(s.from_side_index(), c.through_index);
    for (const auto& [k, v] : m) {
      auto got = s.read(k);
      if (c.broken && k == *c.broken) {
        ASSERT_FALSE(got.ok()) << "a damaged record was handed out";
        EXPECT_EQ(got.error().kind, StoreErrorKind::Corrupt);
        EXPECT_TRUE(got.error().display().starts_with("corrupt: the record at " + tovucoords::to_text(k) +
                                                      " is damaged: it does not match"))
            << got.error().display();
        EXPECT_FALSE(s.get(k).has_value());
        continue;
      }
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, std::optional<Bytes>(v)) << tovucoords::to_text(k);
    }
    std::vector<std::pair<Czyx, Bytes>> scanned;
    auto scan = s.scan([&](Czyx k, tovustore::ByteView v) {
      scanned.emplace_back(k, Bytes(v.begin(), v.end()));
      return true;
    });
    if (!c.broken) {
      ASSERT_TRUE(scan.ok()) << scan.error().display();
      EXPECT_EQ(scanned, as_pairs(m));
      continue;
    }
    ASSERT_FALSE(scan.ok());
    EXPECT_EQ(scan.error().kind, StoreErrorKind::Corrupt);
    for (const auto& [k, v] : scanned) EXPECT_EQ(m.at(k), v) << tovucoords::to_text(k);
    const Bytes image = read_file(p), log = read_file(d.file("store.wal"));
    auto ck = s.checkpoint();
    ASSERT_FALSE(ck.ok());
    EXPECT_EQ(ck.error().kind, StoreErrorKind::Corrupt);
    EXPECT_EQ(read_file(p), image);
    EXPECT_EQ(read_file(d.file("store.wal")), log);
    // Damage once seen is not hidden behind the index again: the close
    // leaves none, and the next open reads the files and refuses, as any
    // open that reads damage does.
    { DurableStore closed = std::move(s); }
    EXPECT_FALSE(file_exists(d.file("store.idx")));
    auto again = DurableStore::open(p);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind, StoreErrorKind::Corrupt) << again.error().display();
    EXPECT_EQ(read_file(p), image);
    EXPECT_EQ(read_file(d.file("store.wal")), log);
  }
}

namespace {

// The side index's layout as its reader sees it: a 128-byte head with the
// slot count at byte 116, the keys (u32, ascending), the slots (16 bytes:
// length, checksum, offset low, offset high with the place in the top two
// bits), the CRC-32 of everything before it.
struct IndexBytes {
  Bytes b;
  std::size_t n() const { return std::size_t(b[116]) | std::size_t(b[117]) << 8; }
  std::uint8_t* key(std::size_t i) { return b.data() + 128 + 4 * i; }
  std::uint8_t* slot(std::size_t i) { return b.data() + 128 + 4 * n() + 16 * i; }
  static std::uint32_t get(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | std::uint32_t(p[3]) << 24; }
  static void set(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
  }
  // The checksum made whole again, as a writer with a fault would leave it.
  void seal() { set(b.data() + b.size() - 4, tovustore::crc32(b.data(), b.size() - 4)); }
};

}  // namespace

// An index whose checksum is whole but whose slots cannot be (keys out of
// order or twice, a slot in no file's form, a slot past the end of its
// file) is not taken: the open reads the files, and every record reads as
// it was written. Taken, such a slot would read the wrong bytes, hide a
// record, or point into memory the store does not hold.
TEST(SideIndex, AnIndexThatCannotBeRightSendsTheOpenToTheFiles) {
  // Slots in key order: k1 (image), k2 (log), k3 (image), k4 (log).
  struct Case {
    const char* name;
    std::function<void(IndexBytes&)> change;
  };
  const Case cases[] = {
      {"as the close left it", [](IndexBytes&) {}},
      {"two keys out of order",
       [](IndexBytes& x) {
         std::swap_ranges(x.key(0), x.key(1), x.key(1));
         std::swap_ranges(x.slot(0), x.slot(1), x.slot(1));
       }},
      {"a key named twice", [](IndexBytes& x) { IndexBytes::set(x.key(1), IndexBytes::get(x.key(0))); }},
      {"a slot in memory form",
       [](IndexBytes& x) { IndexBytes::set(x.slot(1) + 12, IndexBytes::get(x.slot(1) + 12) & 0x3FFFFFFFu); }},
      {"a slot marked gone",
       [](IndexBytes& x) { IndexBytes::set(x.slot(1) + 12, IndexBytes::get(x.slot(1) + 12) | 0xC0000000u); }},
      {"an image slot past the image's entries",
       [](IndexBytes& x) { IndexBytes::set(x.slot(2) + 8, IndexBytes::get(x.slot(2) + 8) + 100); }},
      {"a log slot past the log's end",
       [](IndexBytes& x) { IndexBytes::set(x.slot(3) + 8, 1u << 20); }},
      {"a slot longer than its file", [](IndexBytes& x) { IndexBytes::set(x.slot(0), 0x7FFFFFFFu); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    Model m;
    ASSERT_NO_FATAL_FAILURE(fill_image_and_log(p, m));
    IndexBytes x{read_file(d.file("store.idx"))};
    ASSERT_EQ(x.n(), 4u);
    const Bytes before = x.b;
    c.change(x);
    x.seal();
    write_file(d.file("store.idx"), x.b);
    auto s = open_ok(p);
    EXPECT_EQ(s.from_side_index(), x.b == before);
    EXPECT_EQ(s.keys().size(), m.size());
    for (const auto& [k, v] : m) {
      auto got = s.read(k);
      ASSERT_TRUE(got.ok()) << got.error().display();
      EXPECT_EQ(*got, std::optional<Bytes>(v)) << tovucoords::to_text(k);
    }
  }
}

// The log's writeback is started while it grows and is only advice: a
// failed one fails no write, and the close still syncs everything.
TEST(SideIndex, LogWritebackIsAdviceOnly) {
  TestDir d;
  const std::string p = d.file("store.img");
  auto writebacks = std::make_shared<int>(0);
  set_fault_hook([=](FileOp op, const std::string& path, std::size_t) {
    FaultAction a;
    if (op == FileOp::Writeback && path.ends_with(".wal")) {
      ++*writebacks;
      a.fail_errno = EIO;
    }
    return a;
  });
  Model m;
  {
    auto s = open_ok(p);
    for (std::uint32_t i = 0; i < 300; ++i) put(s, m, Czyx::from_key(i), value(std::uint8_t(i), 40000));
    ASSERT_TRUE(s.flush().ok());
  }
  set_fault_hook(nullptr);
  EXPECT_GE(*writebacks, 2);
  std::filesystem::remove(d.file("store.idx"));
  auto s = open_ok(p);
  EXPECT_EQ(s.frames_replayed(), 300u);
  for (const auto& [k, v] : m) EXPECT_EQ(s.get(k), v);
}

namespace {

// A writer in a child that puts `n` records of `len` bytes (key i, every
// byte i), syncs, and is killed without closing, as a crash leaves it.
void write_and_die(const std::string& p, std::uint32_t n, std::size_t len) {
  const pid_t child = ::fork();
  if (child == 0) {
    auto s = DurableStore::open(p);
    if (!s.ok()) ::_exit(3);
    for (std::uint32_t i = 0; i < n; ++i)
      if (!s->put(Czyx::from_key(i), Bytes(len, std::uint8_t(i))).ok()) ::_exit(4);
    if (!s->flush().ok()) ::_exit(5);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed: " << WEXITSTATUS(status);
}

}  // namespace

// A long log leaves a side index behind it while the store is open, so an
// open after a crash replays only the log after it: the answers are those
// of the open that replays the whole log, and damage after the index is
// refused as the full replay refuses it; an index that no longer fits the
// files (another log, another image) sends the open back to the files.
TEST(SideIndex, AnIndexWrittenWhileOpenBoundsTheReplayAfterACrash) {
  constexpr std::uint32_t kRecords = 300;
  constexpr std::size_t kLen = 10000;  // 3 MB of log: an index each MiB
  set_index_every(1 << 20);
  struct Case {
    const char* name;
    std::function<void(const TestDir&)> change;
    bool through_index;
    bool refused;
  };
  const Case cases[] = {
      {"as the crash left it", [](const TestDir&) {}, true, false},
      {"a frame after the index damaged",
       [](const TestDir& d) {
         Bytes wal = read_file(d.file("store.wal"));
         wal[wal.size() - 100] ^= 0x01;  // inside the last frame
         std::FILE* f = std::fopen(d.file("store.wal").c_str(), "r+b");
         std::fwrite(wal.data(), 1, wal.size(), f);
         std::fclose(f);
       },
       true, true},
      {"the log copied into place",
       [](const TestDir& d) {
         std::filesystem::copy_file(d.file("store.wal"), d.file("copy"));
         std::filesystem::rename(d.file("copy"), d.file("store.wal"));
       },
       false, false},
      {"the log cut before the index's end",
       [](const TestDir& d) {
         Bytes wal = read_file(d.file("store.wal"));
         wal.resize(9 + 10 * (8 + 17 + kLen));
         write_file(d.file("store.wal"), wal);
       },
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir d;
    const std::string p = d.file("store.img");
    write_and_die(p, kRecords, kLen);
    ASSERT_TRUE(file_exists(d.file("store.idx")));
    ASSERT_FALSE(file_exists(d.file("store.clean")));
    c.change(d);
    auto opened = DurableStore::open(p);
    if (c.refused) {
      ASSERT_FALSE(opened.ok());
      EXPECT_EQ(opened.error().kind, StoreErrorKind::Corrupt);
      EXPECT_TRUE(opened.error().text.starts_with("write-ahead log damaged at byte ")) << opened.error().display();
      continue;
    }
    ASSERT_TRUE(opened.ok()) << opened.error().display();
    DurableStore& s = opened.value();
    EXPECT_EQ(s.from_side_index(), c.through_index);
    EXPECT_TRUE(s.unclean());
    const std::uint32_t kept = c.through_index || std::string(c.name) != "the log cut before the index's end" ? kRecords : 10;
    EXPECT_EQ(s.keys().size(), kept);
    EXPECT_EQ(s.last_seq(), kept);
    EXPECT_EQ(s.frames_replayed(), kept);
    for (std::uint32_t i = 0; i < kept; ++i) {
      auto got = s.read(Czyx::from_key(i));
      ASSERT_TRUE(got.ok() && got->has_value()) << i;
      EXPECT_EQ(**got, Bytes(kLen, std::uint8_t(i))) << i;
    }
    ASSERT_TRUE(s.put(Czyx::from_key(kRecords), Bytes(10, 1)).ok());
  }
  set_index_every(0);
}
