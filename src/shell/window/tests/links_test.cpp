#include "shell/links.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "shell/url.h"

namespace shell {
namespace {

TEST(Navigation, DecisionTable) {
  struct Case {
    const char* url;
    Navigation want;
  } cases[] = {
      {"http://127.0.0.1:8080/mail?t=abc", Navigation::allow},
      {"http://127.0.0.1/", Navigation::allow},
      {"https://localhost:9999/x", Navigation::allow},
      {"http://LOCALHOST/", Navigation::allow},
      {"ws://127.0.0.1:1/", Navigation::allow},  // any scheme on the local hosts
      {"tovu-app://app/index.html", Navigation::allow},
      {"https://example.org/page", Navigation::hand_off},
      {"http://[::1]:8080/", Navigation::hand_off},  // IPv6 loopback is an outside host here
      {"http://127.0.0.1.evil.example/", Navigation::hand_off},
      {"http://user@127.0.0.2/", Navigation::hand_off},
      {"http://127.0.0.1@evil.example/", Navigation::hand_off},
      {"mailto:someone@example.org", Navigation::refuse},
      {"file:///etc/passwd", Navigation::refuse},
      {"data:text/html,hi", Navigation::refuse},
      {"javascript:alert(1)", Navigation::refuse},
      {"about:blank", Navigation::refuse},
      {"-http://example.org", Navigation::refuse},
      {"http://example.org/\nrm", Navigation::refuse},
      {"http://exa mple.org/", Navigation::refuse},
      {"", Navigation::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(navigation_decision(c.url), c.want) << c.url;
}

TEST(Url, SplitsHostPortAndRest) {
  auto u = parse_url("HTTPS://Host.Example:443/a?b#c");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "host.example");
  EXPECT_EQ(u->rest, "/a?b#c");
  EXPECT_FALSE(parse_url("http:nohost"));
  EXPECT_FALSE(parse_url("http://host:80x/"));
  EXPECT_FALSE(parse_url("http://[::1/"));
}

// A stand-in opener first on PATH records each argument on its own line.
class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("shell-opener-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void stub(const std::string& name) {
    const auto path = dir_ / name;
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"[$a]\"; done > '"
                        << (dir_ / (name + ".args")).string() << ".tmp'\n/bin/mv '"
                        << (dir_ / (name + ".args")).string() << ".tmp' '"
                        << (dir_ / (name + ".args")).string() << "'\n";
    chmod(path.c_str(), 0755);
  }
  std::string wait_args(const std::string& name) {
    const auto path = dir_ / (name + ".args");
    for (int i = 0; i < 200 && !std::filesystem::exists(path); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
  std::string old_path_;
};

TEST_F(OpenerTest, XdgOpenGetsTheUrlAsOneArgument) {
  stub("xdg-open");
  setenv("PATH", dir_.c_str(), 1);
  const std::string url = "https://example.org/a b;$(touch x)";
  const std::string page = open_external_page(url);
  EXPECT_NE(page.find("handed to your browser (xdg-open)"), std::string::npos);
  EXPECT_EQ(wait_args("xdg-open"), "[" + url + "]\n");
}

TEST_F(OpenerTest, GioIsTheFallback) {
  stub("gio");
  setenv("PATH", dir_.c_str(), 1);
  const std::string page = open_external_page("https://example.org/");
  EXPECT_NE(page.find("(gio)"), std::string::npos);
  EXPECT_EQ(wait_args("gio"), "[open]\n[https://example.org/]\n");
}

TEST_F(OpenerTest, NoOpenerShowsTheEscapedAddress) {
  setenv("PATH", dir_.c_str(), 1);
  const std::string page = open_external_page("https://example.org/?a=<b>&c");
  EXPECT_NE(page.find("no browser opener was found on this desktop"), std::string::npos);
  EXPECT_NE(page.find("<p class=url>https://example.org/?a=&lt;b&gt;&amp;c</p>"),
            std::string::npos);
  EXPECT_EQ(page.rfind("<!doctype html><meta charset=utf-8>", 0), 0u);
  EXPECT_NE(page.find("<a href=\"/mail\">back to mail</a>"), std::string::npos);
}

}  // namespace
}  // namespace shell
