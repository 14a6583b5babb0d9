/*
 * Checks what the program keeps in its data directory: the identity key, the launch token, the
 * recorded engine path and the directory itself. Each test works in a temporary directory of its
 * own and looks at both the returned result and what is on disk, contents and permission bits
 * alike. Tests that open the umask put it back before they assert, since it belongs to the whole
 * process and a failed ASSERT leaves the test at once.
 */
#include "tovu_app/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/crypto/bytes.h"
#include "temp_dir.h"

namespace tovu_app {
namespace {

using tovu_test::put;
using tovu_test::slurp;
using tovu_test::TempDir;

// Drops the file type and keeps the nine permission bits: a regular file's 0100600 becomes 0600.
mode_t mode_of(const std::string& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Identity, CreatedPrivateAndReadBack) {
  TempDir d;
  std::string path = d / "sub/id.key";
  auto first = read_or_create_identity(path);
  ASSERT_TRUE(first.ok()) << first.error();
  std::string text = slurp(path);
  // A 32-byte seed takes 64 hex digits, and the line end makes 65.
  ASSERT_EQ(text.size(), 65u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.substr(0, 64), core::crypto::hex_encode(first->seed));
  EXPECT_EQ(mode_of(path), 0600u);
  auto again = read_or_create_identity(path);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key, first->public_key);
  // No temporary left behind.
  int n = 0;
  // A true result adds 1, so the key alone gives 1 and a leftover file beside it would give 2.
  for (auto& e : std::filesystem::directory_iterator(d / "sub")) n += e.is_regular_file();
  EXPECT_EQ(n, 1);
}

// A key file that can't be read as a seed is an error, never a reason to make a new identity over
// it. The digit count is judged odd or even before the length: 63 digits are reported as odd,
// while 66 are whole bytes but 33 of them. Positions count from zero, so the first z after 62
// digits is at 62. An empty file is refused as well, not treated as absent.
TEST(Identity, BadFilesStopAndStayUntouched) {
  struct Case {
    std::string text;
    std::string error_tail;
  };
  const Case cases[] = {
      {std::string(63, 'a'), ": odd number of hex digits"},
      {std::string(66, 'a'), ": expected 32-byte hex seed"},
      {std::string(62, 'a') + "zz", ": invalid hex character 'z' at position 62"},
      {"", ": expected 32-byte hex seed"},
      {std::string("\xff\xfe", 2), ": the file is not text"},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::string path = d / "id.key";
    put(path, c.text);
    auto k = read_or_create_identity(path);
    ASSERT_FALSE(k.ok()) << c.text;
    EXPECT_EQ(k.error(), "key file " + path + c.error_tail);
    EXPECT_EQ(slurp(path), c.text);
  }
  TempDir d;
  put(d / "id.key", "  " + std::string(64, 'A') + " \n");  // either case, blanks trimmed
  EXPECT_TRUE(read_or_create_identity(d / "id.key").ok());
}

TEST(Identity, UnwritableDirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir d;
  std::filesystem::create_directory(d / "ro");
  // Mode 0500 lets the owner list and enter the folder but not create a file in it.
  chmod((d / "ro").c_str(), 0500);
  auto k = read_or_create_identity(d / "ro/id.key");
  ASSERT_FALSE(k.ok());
  // rfind with position 0 matches only at the start, so this pins the prefix and leaves the
  // system's own reason open.
  EXPECT_EQ(k.error().rfind("writing key file " + (d / "ro/id.key") + ": ", 0), 0u) << k.error();
  chmod((d / "ro").c_str(), 0700);
}

// A token file is used only if it holds a full token; a short or absent one is replaced by a fresh
// token, which is written back so that the next launch reads the same one.
TEST(Token, FreshOrKept) {
  auto fresh = launch_token(std::nullopt);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(fresh->size(), 64u);
  EXPECT_EQ(fresh->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*fresh, *launch_token(std::nullopt));

  TempDir d;
  std::string f = d / "token";
  std::string upper(64, 'C');
  put(f, upper + "\n");
  EXPECT_EQ(*launch_token(f), upper);  // kept, case and all

  put(f, std::string(63, 'a'));
  auto made = launch_token(f);
  ASSERT_TRUE(made.ok());
  EXPECT_NE(*made, std::string(63, 'a'));
  EXPECT_EQ(slurp(f), *made);  // exactly the 64 characters, no line end
  EXPECT_EQ(mode_of(f), 0600u);
  EXPECT_EQ(*launch_token(f), *made);

  auto missing = launch_token(d / "absent");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(slurp(d / "absent"), *missing);
}

TEST(EnginePath, WrittenTrimmed) {
  TempDir d;
  ASSERT_TRUE(record_engine_path(d.path, "  /opt/sorvaline \n").ok());
  EXPECT_EQ(slurp(d / "sorvaline.path"), "/opt/sorvaline");
  // Private like every other file of the data directory, whatever the
  // umask, and an older world-readable copy is narrowed when rewritten.
  EXPECT_EQ(mode_of(d / "sorvaline.path"), 0600u);
  ASSERT_EQ(::chmod((d / "sorvaline.path").c_str(), 0644), 0);
  const mode_t old = ::umask(0);
  auto again = record_engine_path(d.path, "/usr/bin/sorvaline");
  ::umask(old);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(mode_of(d / "sorvaline.path"), 0600u);
  // Missing parent directories are not created here, unlike in create_data_dir.
  EXPECT_FALSE(record_engine_path(d / "nope/deeper", "/x").ok());
}

TEST(DataDir, CreatedWithParents) {
  TempDir d;
  ASSERT_TRUE(create_data_dir(d / "a/b/c").ok());
  EXPECT_TRUE(std::filesystem::is_directory(d / "a/b/c"));
  put(d / "file", "x");
  auto st = create_data_dir(d / "file");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().rfind("creating " + (d / "file") + ": ", 0), 0u);
}

// The folder holds the identity and mail headers: only its owner may enter.
TEST(DataDir, PrivateEvenUnderAnOpenUmask) {
  TempDir d;
  // With a umask of 0 no bits are masked off, so the 0700 below can only come from the modes the
  // code itself asks for.
  const mode_t old = ::umask(0);
  auto made = create_data_dir(d / "fresh/data");
  ::umask(old);
  ASSERT_TRUE(made.ok()) << made.error();
  // The value of a success is a note for the user; empty means nothing had to be changed.
  EXPECT_EQ(*made, "");
  EXPECT_EQ(mode_of(d / "fresh"), 0700);
  EXPECT_EQ(mode_of(d / "fresh/data"), 0700);
}

TEST(DataDir, TooOpenIsNarrowedWithANote) {
  TempDir d;
  ASSERT_EQ(::mkdir((d / "data").c_str(), 0755), 0);
  // mkdir's mode is cut by the umask (under 077 it would give 0700), so chmod sets the open mode
  // for certain.
  ASSERT_EQ(::chmod((d / "data").c_str(), 0755), 0);
  auto made = create_data_dir(d / "data");
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_EQ(*made, "the data folder " + (d / "data") + " was open to other users (0755); narrowed to 0700");
  EXPECT_EQ(mode_of(d / "data"), 0700);
  auto again = create_data_dir(d / "data");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, "");
}

// Ownership is checked, not just access: root could enter this folder, yet it is refused.
TEST(DataDir, AnotherUsersFolderIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  TempDir d;
  ASSERT_EQ(::mkdir((d / "data").c_str(), 0700), 0);
  ASSERT_EQ(::chown((d / "data").c_str(), 4242, 4242), 0);
  auto made = create_data_dir(d / "data");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.kind(), core::ErrorKind::denied);
  EXPECT_NE(made.error().find("belongs to another user (uid 4242)"), std::string::npos) << made.error();
  EXPECT_EQ(mode_of(d / "data"), 0700);
}

}  // namespace
}  // namespace tovu_app
