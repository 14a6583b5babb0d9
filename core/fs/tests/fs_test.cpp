/*
 * Exercises the whole-file functions against a real temporary folder, with the write, fsync and
 * rename calls swapped for failing ones where a fault is needed. Several tests compare the
 * folder's listing as well as file contents, so a leftover temporary shows up as an extra name.
 * The call table is shared by the process and must be restored before another test writes.
 */
#include "core/fs.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testsupport/temp_dir.h"

namespace {

// The shared temporary folder, with the listing these tests compare.
class TempDir {
 public:
  const std::string& path() const { return path_; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    DIR* d = ::opendir(path_.c_str());
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
    return out;
  }

 private:
  // Must be declared before path_, which is initialised from it.
  testsupport::TempDir tmp_{"core-fs"};
  std::string path_ = tmp_.path;
};

// Puts the real calls back when the scope ends, however it is left, so an injected fault cannot
// reach later tests.
struct RestoreCalls {
  ~RestoreCalls() { core::fs_calls() = core::default_fs_calls(); }
};

mode_t mode_of(const std::string& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(WriteFileAtomic, WritesBytesWithExactModeDespiteUmask) {
  TempDir dir;
  const std::string p = dir.path() + "/settings.json";
  mode_t old = ::umask(077);
  // Under umask 077 a file opened with 0644 would come out as 0600, so the second round passes
  // only if the mode is set explicitly.
  for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
    ASSERT_TRUE(core::write_file_atomic(p, std::string("a\0b", 3), mode).ok());
    EXPECT_EQ(mode_of(p), mode);
    auto r = core::read_file(p);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, std::string("a\0b", 3));
  }
  ::umask(old);
  EXPECT_EQ(dir.names(), std::vector<std::string>{"settings.json"});
}

TEST(WriteFileAtomic, ReplacesWholeFileAndEmptyIsValid) {
  TempDir dir;
  const std::string p = dir.path() + "/f";
  ASSERT_TRUE(core::write_file_atomic(p, std::string(100000, 'x')).ok());
  // The empty write makes no write call at all, yet must still replace the 100000 bytes.
  ASSERT_TRUE(core::write_file_atomic(p, "").ok());
  EXPECT_EQ(core::read_file(p).value(), "");
}

// A failure at any step must leave the old file as it was and no temporary.
TEST(WriteFileAtomic, FailureKeepsOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer; each one replaces a single
    // entry and leaves the others real.
    void (*inject)(core::FsCalls&);
  };
  const Case cases[] = {
      {"write", [](core::FsCalls& c) { c.write = [](int, const void*, size_t) -> ssize_t { errno = ENOSPC; return -1; }; }},
      {"short write then stall", [](core::FsCalls& c) { c.write = [](int, const void*, size_t) -> ssize_t { return 0; }; }},
      {"fsync", [](core::FsCalls& c) { c.fsync = [](int) { errno = EIO; return -1; }; }},
      {"rename", [](core::FsCalls& c) { c.rename = [](const char*, const char*) { errno = EXDEV; return -1; }; }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir dir;
    const std::string p = dir.path() + "/inbox.json";
    ASSERT_TRUE(core::write_file_atomic(p, "old").ok());
    RestoreCalls restore;
    tc.inject(core::fs_calls());
    auto st = core::write_file_atomic(p, "new contents");
    core::fs_calls() = core::default_fs_calls();
    EXPECT_FALSE(st.ok());
    // Write and sync errors name the temporary and rename errors name the target; both paths start
    // with the folder.
    EXPECT_NE(st.error().find(dir.path()), std::string::npos) << st.error();
    EXPECT_EQ(core::read_file(p).value(), "old");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"inbox.json"});
  }
}

TEST(WriteFileAtomic, MissingDirectoryFails) {
  TempDir dir;
  auto st = core::write_file_atomic(dir.path() + "/no/such/file", "x");
  EXPECT_FALSE(st.ok());
}

TEST(ReadFile, MissingAndUnreadableAreTold) {
  TempDir dir;
  const std::string missing = dir.path() + "/missing";
  EXPECT_FALSE(core::read_file(missing).ok());
  auto opt = core::read_file_if_exists(missing);
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->has_value());

  // A directory is there but is not a readable file: an error, not "missing".
  auto d = core::read_file_if_exists(dir.path());
  EXPECT_FALSE(d.ok());

  const std::string big = dir.path() + "/big";
  ASSERT_TRUE(core::write_file_atomic(big, std::string(2000, 'b')).ok());
  // 2000 bytes against a limit of 1000 is refused on the size from fstat, before any read.
  auto capped = core::read_file_if_exists(big, 1000);
  EXPECT_FALSE(capped.ok());
  EXPECT_NE(capped.error().find("larger than 1000 bytes"), std::string::npos);
}

TEST(MoveAside, RenamesWithoutReplacingEarlierCopies) {
  TempDir dir;
  const std::string p = dir.path() + "/peers.json";
  ASSERT_TRUE(core::write_file_atomic(p, "first").ok());
  auto a = core::move_aside(p, "unreadable");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->rfind(p + ".unreadable-", 0), 0u) << *a;
  ASSERT_TRUE(core::write_file_atomic(p, "second").ok());
  auto b = core::move_aside(p, "unreadable");
  ASSERT_TRUE(b.ok()) << b.error();
  // Within one second the second name gains "-1"; otherwise the seconds differ. Either way the
  // names must not match.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(core::read_file(*a).value(), "first");
  EXPECT_EQ(core::read_file(*b).value(), "second");
  EXPECT_FALSE(core::read_file_if_exists(p)->has_value());
  // The source is gone by now, so the first rename fails with ENOENT instead of trying further
  // names.
  EXPECT_FALSE(core::move_aside(p, "unreadable").ok());
}

}  // namespace
