/*
 * Checks how side files are written, read and moved aside, using real files in a temporary folder
 * that each test makes for itself. Reading gives a state along with the text, and the tests bring
 * about each state they expect by choosing the key, the file's content or the path. The last test
 * follows the order a program needs: read, set aside what does not open, then write anew.
 */
#include "atrest/sidecar.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/fs.h"
#include "temp_dir.h"

namespace {

atrest::Key filled_key(std::uint8_t fill) {
  atrest::Key k{};
  k.fill(fill);
  return k;
}

TEST(SideFile, RoundTripSealedAndPrivate) {
  TempDir dir;
  const std::string path = dir.file("inbox.json");
  const std::string json = "[{\"title\":\"message\",\"text\":\"private words\"}]";
  ASSERT_TRUE(atrest::write_side_file(filled_key(1), path, json).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto raw = core::read_file(path).value();
  EXPECT_EQ(raw.find("private words"), std::string::npos);
  EXPECT_EQ(raw.size(), json.size() + 32);

  auto got = atrest::read_side_file(filled_key(1), path);
  EXPECT_EQ(got.state, atrest::SideFileState::opened);
  EXPECT_EQ(got.text, json);
}

TEST(SideFile, States) {
  TempDir dir;
  const std::string sealed = dir.file("peers.json");
  ASSERT_TRUE(atrest::write_side_file(filled_key(1), sealed, "{}").ok());
  const std::string plain = dir.file("groups.json");
  ASSERT_TRUE(core::write_file_atomic(plain, "[{\"id\":\"g1\"}]").ok());

  EXPECT_EQ(atrest::read_side_file(filled_key(1), dir.file("none.json")).state,
            atrest::SideFileState::missing);
  auto p = atrest::read_side_file(filled_key(1), plain);
  EXPECT_EQ(p.state, atrest::SideFileState::plain);
  EXPECT_EQ(p.text, "[{\"id\":\"g1\"}]");
  // The file is sealed under key 1 and read with key 2; no text may come back with that state.
  auto foreign = atrest::read_side_file(filled_key(2), sealed);
  EXPECT_EQ(foreign.state, atrest::SideFileState::unopened);
  EXPECT_TRUE(foreign.text.empty());
  // The path exists but is a folder, so this is a failed read and not a missing file.
  EXPECT_EQ(atrest::read_side_file(filled_key(1), dir.path()).state, atrest::SideFileState::failed);
}

TEST(SideFile, AnUnreadableFileIsKeptAsideBeforeTheRewrite) {
  TempDir dir;
  const std::string path = dir.file("inbox.json");
  ASSERT_TRUE(atrest::write_side_file(filled_key(1), path, "[\"old\"]").ok());
  // The sealed bytes, kept to show later that the move did not alter them.
  const std::string original = core::read_file(path).value();

  // Start-up with another key: the file does not open, so it is moved
  // aside before the program's first rewrite replaces it.
  ASSERT_EQ(atrest::read_side_file(filled_key(2), path).state, atrest::SideFileState::unopened);
  ::testing::internal::CaptureStderr();
  auto aside = atrest::set_aside_unreadable(path, "it does not open under this identity");
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(aside.ok()) << aside.error();
  // Only the start of the new name is fixed; the rest is taken from the returned path.
  EXPECT_EQ(aside->rfind(path + ".unreadable-", 0), 0u);
  EXPECT_EQ(err, "tovu-contact: " + path +
                     " cannot be read (it does not open under this identity); kept as " + *aside +
                     "\n");
  ASSERT_TRUE(atrest::write_side_file(filled_key(2), path, "[]").ok());
  EXPECT_EQ(core::read_file(*aside).value(), original);
  // The first key still opens those bytes, so nothing of the old content was lost.
  EXPECT_EQ(atrest::to_string(*atrest::open_sidecar(filled_key(1), atrest::view(original))),
            "[\"old\"]");
}

}  // namespace
