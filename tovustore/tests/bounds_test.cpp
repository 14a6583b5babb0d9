// Memory follows what a store holds, never the length of its files: a huge
// sparse log or image is recovered or refused with a clear error, and the
// read cache stays bounded however many distinct keys are read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "test_dir.h"
#include "tovustore/crc32.h"
#include "tovustore/durable.h"
#include "tovustore/hot_cache.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovustore::Bytes;

namespace {

constexpr off_t kHuge = off_t(200) << 30;  // 200 GB, all of it a hole

// Makes `path` kHuge bytes long; false when the file system cannot.
bool grow_sparse(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  if (fd < 0) return false;
  const bool ok = ::ftruncate(fd, kHuge) == 0;
  ::close(fd);
  return ok;
}

void make_store(const std::string& image, bool checkpoint) {
  auto s = DurableStore::open(image);
  ASSERT_TRUE(s.ok()) << s.error().display();
  ASSERT_TRUE(s->put(Czyx{70, 0, 0, 1}, Bytes{1, 2, 3}).ok());
  if (checkpoint) {
    ASSERT_TRUE(s->checkpoint().ok());
  }
  ASSERT_TRUE(s->put(Czyx{70, 0, 0, 2}, Bytes{4, 5}).ok());
}

TEST(Bounds, AHugeZeroTailOfTheLogIsCutAsTorn) {
  for (StoreMode mode : {StoreMode::Desktop, StoreMode::Engine}) {
    TestDir d;
    const std::string image = d.file("store.img");
    make_store(image, true);
    if (!grow_sparse(wal_path(image))) GTEST_SKIP() << "no sparse files here";
    auto s = DurableStore::open(image, mode);
    ASSERT_TRUE(s.ok()) << s.error().display();
    EXPECT_TRUE(s->torn_tail_at().has_value());
    EXPECT_EQ(s->read(Czyx{70, 0, 0, 2})->value(), (Bytes{4, 5}));
    EXPECT_LT(s->wal_len(), 4096u);
  }
}

TEST(Bounds, HugeFilesThatAreNotAStoreAreRefusedClearly) {
  struct Case {
    const char* name;
    bool image;  // grow the image (else the log)
    const char* error;
  };
  const Case cases[] = {
      {"log of zeros", false, "corrupt: write-ahead log magic mismatch"},
      {"image of zeros", true, "corrupt: image magic mismatch"},
  };
  for (const Case& c : cases)
    for (StoreMode mode : {StoreMode::Desktop, StoreMode::Engine}) {
      SCOPED_TRACE(c.name);
      TestDir d;
      const std::string image = d.file("store.img");
      if (!grow_sparse(c.image ? image : wal_path(image))) GTEST_SKIP() << "no sparse files here";
      auto s = DurableStore::open(image, mode);
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error().display(), c.error);
    }
}

// A sound image followed by a huge hole: refused by name (nothing after
// the checksum belongs to an image), and the hole is never read.
TEST(Bounds, AnImageWithAHugeTailIsRefusedWithoutReadingIt) {
  for (StoreMode mode : {StoreMode::Desktop, StoreMode::Engine}) {
    TestDir d;
    const std::string image = d.file("store.img");
    make_store(image, true);
    if (!grow_sparse(image)) GTEST_SKIP() << "no sparse files here";
    auto s = DurableStore::open(image, mode);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().display().find(" bytes after its checksum, which ends at byte "), std::string::npos)
        << s.error().display();
  }
}

TEST(Bounds, AnImageDeclaringMoreRecordsThanCanBeIndexedIsRefused) {
  TestDir d;
  const std::string image = d.file("store.img");
  make_store(image, true);
  if (!grow_sparse(image)) GTEST_SKIP() << "no sparse files here";
  // The count field follows the magic, the version and the checkpoint number.
  int fd = ::open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::uint8_t count[8] = {0, 0, 0, 0, 1, 0, 0, 0};  // 2^32
  ASSERT_EQ(::pwrite(fd, count, 8, 17), 8);
  ::close(fd);
  // With the header's checksum made to fit (else that is what refuses).
  Bytes head(25);
  fd = ::open(image.c_str(), O_RDWR);
  ASSERT_EQ(::pread(fd, head.data(), 25, 0), 25);
  const std::uint32_t crc = tovustore::crc32(head.data(), 25);
  const std::uint8_t sum[4] = {std::uint8_t(crc), std::uint8_t(crc >> 8), std::uint8_t(crc >> 16), std::uint8_t(crc >> 24)};
  ASSERT_EQ(::pwrite(fd, sum, 4, 25), 4);
  ::close(fd);
  for (StoreMode mode : {StoreMode::Desktop, StoreMode::Engine}) {
    auto s = DurableStore::open(image, mode);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().display().find("more than the 33554432 this program can index"), std::string::npos)
        << s.error().display();
  }
}

TEST(Bounds, TheCacheForgetsScoresBeyondItsCapacity) {
  HotCache c(16);
  const Bytes v{1};
  for (std::uint32_t k = 0; k < 1000000; ++k) {
    if (!c.hit(k)) c.offer(k, v);
    ASSERT_LE(c.scored(), 32u);
  }
  EXPECT_EQ(c.size(), 16u);
  // A key read again and again still makes its way in.
  const std::uint32_t often = 5000000;
  for (int i = 0; i < 100 && !c.contains(often); ++i)
    if (!c.hit(often)) c.offer(often, v);
  EXPECT_TRUE(c.contains(often));
}

}  // namespace
