// The real program in a real window under Xvfb: the web view loads the
// gateway page, and closing the window ends the process with status 0.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "core/proc/proc.h"
#include "tovustore/durable.h"
#include "x11_probe.h"

namespace {

namespace fs = std::filesystem;
using shell::testing::X11Probe;

std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::map<std::string, std::string> kv;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  return kv;
}

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* env = getenv("TOVU_XVFB_ENV");
    ASSERT_TRUE(env) << "run under the xvfb fixture";
    display_ = read_env_file(env)["XVFB_DISPLAY"];
    ASSERT_FALSE(display_.empty());
    dir_ = fs::temp_directory_path() / ("tovu-window-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads what the child wrote to stderr so far without blocking.
  static void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string display_;
  fs::path dir_;
};

bool has_content(const shell::testing::Shot& shot) {
  // The refused page draws text in the page's colours; the empty window is
  // one flat colour.
  std::size_t differing = 0;
  for (std::size_t i = 3; i < shot.rgb.size(); i += 3)
    if (shot.rgb[i] != shot.rgb[0] || shot.rgb[i + 1] != shot.rgb[1] || shot.rgb[i + 2] != shot.rgb[2])
      ++differing;
  return differing > 200;
}

TEST_F(WindowTest, WindowShowsTheGatewayAndClosingExitsZero) {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  auto child = core::proc::start({TOVU_ZEDAZUR_BIN, "--store", dir_.string()},
                                 core::proc::Pipes{false, false, true});
  ASSERT_TRUE(child.ok()) << child.error();
  fcntl(child->stderr_fd(), F_SETFL, O_NONBLOCK);

  X11Probe x(display_);
  ASSERT_TRUE(x.connected());
  auto window = x.wait_window("TOVU Zedazur", 30000);
  std::string log;
  drain(child->stderr_fd(), log);
  ASSERT_TRUE(window) << "no window appeared; program said:\n" << log;

  // The window logs the status of the first page it shows: 200 means the
  // web view reached the gateway and was admitted to the start page.
  std::optional<shell::testing::Shot> shot;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    drain(child->stderr_fd(), log);
    shot = x.capture(*window);
    if (log.find("first page (HTTP 200)") != std::string::npos && shot && has_content(*shot)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_NE(log.find("first page (HTTP 200)"), std::string::npos) << log;
  EXPECT_EQ(log.find("could not load a page"), std::string::npos) << log;
  ASSERT_TRUE(shot);
  EXPECT_TRUE(has_content(*shot)) << "the window stayed empty";
  // Kept beside the build for a look at what the window showed.
  shell::testing::write_png(TOVU_TEST_OUT "/window-e2e.png", *shot);

  ASSERT_TRUE(x.request_close(*window));
  auto status = child->wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, 0) << log;
  // Closing took the shutdown path: the store was closed cleanly.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "store.clean"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "store.lock"));
  // And the next open has nothing to recover.
  auto again = tovustore::durable::DurableStore::open((dir_ / "store.img").string());
  ASSERT_TRUE(again.ok()) << again.error().display();
  EXPECT_FALSE(again->unclean());
  EXPECT_FALSE(std::filesystem::exists(dir_ / "store.recovery.log"));
}

// The window's own loads of the gateway may act: started on GET /open, it
// hands the link to the stand-in opener first on PATH.
TEST_F(WindowTest, TheWindowsOwnLoadOfOpenReachesTheOpener) {
  setenv("DISPLAY", display_.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  fs::create_directories(dir_ / "bin");
  const fs::path stub = dir_ / "bin" / "xdg-open";
  std::ofstream(stub) << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "opened.tmp").string() << "'\nmv '"
                      << (dir_ / "opened.tmp").string() << "' '" << (dir_ / "opened").string() << "'\n";
  fs::permissions(stub, fs::perms::owner_all);
  const std::string path = std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  auto child = core::proc::start({"env", "PATH=" + (dir_ / "bin").string() + ":" + path, TOVU_ZEDAZUR_BIN, "--store",
                                  (dir_ / "data").string(), "--start", "/open?u=https%3A%2F%2Fexample.org%2Fwindow"},
                                 core::proc::Pipes{false, false, true});
  ASSERT_TRUE(child.ok()) << child.error();
  fcntl(child->stderr_fd(), F_SETFL, O_NONBLOCK);
  X11Probe x(display_);
  ASSERT_TRUE(x.connected());
  auto window = x.wait_window("TOVU Zedazur", 30000);
  std::string log;
  drain(child->stderr_fd(), log);
  ASSERT_TRUE(window) << "no window appeared; program said:\n" << log;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fs::exists(dir_ / "opened") && std::chrono::steady_clock::now() < end) {
    drain(child->stderr_fd(), log);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  drain(child->stderr_fd(), log);
  std::ifstream in(dir_ / "opened");
  std::string opened((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(opened, "https://example.org/window\n") << log;
  EXPECT_EQ(log.find("refused 403"), std::string::npos) << log;
  ASSERT_TRUE(x.request_close(*window));
  auto status = child->wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(*status, 0) << log;
}

TEST_F(WindowTest, NoDisplayMeansTheWindowFailsWith101) {
  setenv("DISPLAY", ":65000", 1);  // no server there
  auto out = core::proc::run({TOVU_ZEDAZUR_BIN, "--store", dir_.string()}, "",
                             std::chrono::seconds(30));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->status, 101) << out->err;
  EXPECT_NE(out->err.find("error while running TOVU Zedazur"), std::string::npos) << out->err;
}

}  // namespace
