// Store files are private, temporaries never follow a planted link, and a
// missing folder is named as such.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "test_dir.h"
#include "tovustore/durable.h"
#include "tovustore/store_files.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovustore::Bytes;

namespace {

// Uses lstat, so a link reports its own mode and not its target's. A path that cannot be read
// gives 07777, which differs from the 0600 the tests expect, so a missing file fails the
// comparison.
unsigned mode_of(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST(PrivateFiles, FreshStoreFilesAre0600EvenUnderAnOpenUmask) {
  TestDir d;
  // With a zero umask the mode asked for at creation is the mode the file gets, so an overly wide
  // request shows up here and is not masked down to 0600.
  const mode_t old = ::umask(0);
  {
    auto s = DurableStore::open(d.file("store.img"));
    ASSERT_TRUE(s.ok()) << s.error().display();
    ASSERT_TRUE(s->put(Czyx{1, 2, 3, 4}, Bytes{1, 2, 3}).ok());
    ASSERT_TRUE(s->checkpoint().ok());
    // This leaves a frame in the log after the checkpoint. The modes are read only after the block
    // ends, because the close is what writes the side index.
    ASSERT_TRUE(s->put(Czyx{1, 2, 3, 5}, Bytes{4}).ok());
  }
  ::umask(old);
  for (const char* name : {"store.img", "store.wal", "store.clean", "store.idx"})
    EXPECT_EQ(mode_of(d.file(name)), 0600u) << name;
}

// The side index a close writes goes through its own temporary, which a
// planted link cannot redirect either.
TEST(PrivateFiles, APlantedSideIndexTemporaryIsNeverFollowed) {
  TestDir d;
  const std::string victim = d.file("victim");
  write_file(victim, {'k', 'e', 'e', 'p'});
  {
    auto s = DurableStore::open(d.file("store.img"));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->put(Czyx{1, 0, 0, 1}, Bytes{9, 9}).ok());
    // Planted while the store is open, so the close at the end of this block is what meets the
    // link.
    ASSERT_EQ(::symlink(victim.c_str(), d.file("store.idx.tmp").c_str()), 0);
  }
  EXPECT_EQ(read_file(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
  struct stat st;
  // A stat would follow a link renamed into place and report the victim as a regular file.
  ASSERT_EQ(::lstat(d.file("store.idx").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The check follows links and the victim still exists, so a planted link left behind would count
  // as existing.
  EXPECT_FALSE(std::filesystem::exists(d.file("store.idx.tmp")));
  auto s = DurableStore::open(d.file("store.img"));
  ASSERT_TRUE(s.ok());
  // Shows that the close wrote a usable index in spite of the link, and did not just skip it.
  EXPECT_TRUE(s->from_side_index());
  EXPECT_EQ(s->get(Czyx{1, 0, 0, 1}), (Bytes{9, 9}));
}

TEST(PrivateFiles, OlderOpenFilesAreNarrowedAtOpen) {
  TestDir d;
  { ASSERT_TRUE(DurableStore::open(d.file("store.img")).ok()); }
  // The umask does not affect chmod, so the log really is 0644 before the second open.
  ASSERT_EQ(::chmod(d.file("store.wal").c_str(), 0644), 0);
  { ASSERT_TRUE(DurableStore::open(d.file("store.img")).ok()); }
  EXPECT_EQ(mode_of(d.file("store.wal")), 0600u);
}

// A link planted where the checkpoint writes its temporary must not make the
// checkpoint write through it, nor turn the image into that link.
TEST(PrivateFiles, PlantedTemporaryLinksAreNeverFollowed) {
  for (const char* temp : {"store.img.tmp", "store.wal.tmp"}) {
    TestDir d;
    const std::string victim = d.file("victim");
    write_file(victim, {'k', 'e', 'e', 'p'});
    auto s = DurableStore::open(d.file("store.img"));
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(s->put(Czyx{1, 0, 0, 1}, Bytes{9, 9}).ok());
    ASSERT_EQ(::symlink(victim.c_str(), d.file(temp).c_str()), 0);
    ASSERT_TRUE(s->checkpoint().ok()) << temp;
    EXPECT_EQ(read_file(victim), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'})) << temp;
    struct stat st;
    ASSERT_EQ(::lstat(d.file("store.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << temp;
    ASSERT_EQ(::lstat(d.file("store.wal").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << temp;
    auto got = s->read(Czyx{1, 0, 0, 1});
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, (Bytes{9, 9}));
  }
}

TEST(ClearErrors, MissingStoreFolderIsNamed) {
  TestDir d;
  auto s = DurableStore::open(d.file("no/such/folder/store.img"));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().display(), "io: the store folder " + d.file("no/such/folder") + " does not exist");
  // Checks the topmost missing folder, so a refused open that had created even part of the path
  // would fail here.
  EXPECT_FALSE(std::filesystem::exists(d.file("no")));
}

TEST(ClearErrors, SecondWriterRefusalConvertsAsBusy) {
  TestDir d;
  auto first = DurableStore::open(d.file("store.img"));
  ASSERT_TRUE(first.ok());
  // The first store is still alive in this same process, so the refusal does not depend on a
  // second process.
  auto second = DurableStore::open(d.file("store.img"));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.kind(), core::ErrorKind::busy);
  EXPECT_NE(second.error().display().find("is held by process"), std::string::npos);
}

}  // namespace
