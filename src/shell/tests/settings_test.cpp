#include "shell/settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testsupport/temp_dir.h"

namespace shell {
namespace {

class Settings : public ::testing::Test {
 protected:
  void put(const std::string& text) { std::ofstream(dir + "/settings.json") << text; }
  testsupport::TempDir tmp{"shell-settings"};
  std::string dir = tmp.path;
};

TEST_F(Settings, ReachIsReadDefensively) {
  EXPECT_FALSE(read_settings_reach(dir));  // no file
  struct Case {
    const char* text;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {R"({"reach":" a:1/x , b:2/y "})", "a:1/x , b:2/y"},
      {R"({"reach":"   "})", std::nullopt},
      {R"({"reach":5})", std::nullopt},
      {R"({})", std::nullopt},
      {"not json", std::nullopt},
      {R"(["reach"])", std::nullopt},
  };
  for (const Case& c : cases) {
    put(c.text);
    EXPECT_EQ(read_settings_reach(dir), c.want) << c.text;
  }
}

TEST_F(Settings, RelayListSplitsAndTrims) {
  EXPECT_EQ(split_relays(std::string(" a:1/x ,, b:2/y ")), (std::vector<std::string>{"a:1/x", "b:2/y"}));
  EXPECT_TRUE(split_relays(std::string("")).empty());
  EXPECT_TRUE(split_relays(std::nullopt).empty());
}

TEST_F(Settings, WriteReplacesTheWholeFile) {
  put(R"({"reach":"old","junk":1})");
  ASSERT_TRUE(write_settings(dir, std::string("h:1/r")).ok());
  std::ifstream in(dir + "/settings.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"reach":"h:1/r"})");
  // Private like every other file of the data directory, even under an
  // open umask and over an older world-readable copy.
  ASSERT_EQ(::chmod((dir + "/settings.json").c_str(), 0644), 0);
  const mode_t old = ::umask(0);
  ASSERT_TRUE(write_settings(dir, std::string("h:2/r")).ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(write_settings(dir, std::nullopt).ok());
  EXPECT_FALSE(read_settings_reach(dir));
  // Nothing else is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace shell
