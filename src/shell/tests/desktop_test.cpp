#include "shell/desktop.h"

#include <gtest/gtest.h>

namespace shell {
namespace {

// Whatever a page sends as title and body arrives as the last two
// arguments, after the end of notify-send's options.
TEST(Notify, TitleAndBodyFollowTheEndOfOptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"new mail", "from ana"},
      {"-h", "body"},
      {"--version", "--help"},
      {"-u critical", "-t 0"},
      {"", ""},
  };
  for (const auto& [title, body] : cases) {
    const auto argv = notify_command(title, body);
    ASSERT_EQ(argv.size(), 10u) << title;
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 8),
              (std::vector<std::string>{"notify-send", "-a", "TOVU Zedazur", "-i", "mail-unread", "-t", "6000", "--"}))
        << title;
    EXPECT_EQ(argv[8], title);
    EXPECT_EQ(argv[9], body);
  }
}

}  // namespace
}  // namespace shell
