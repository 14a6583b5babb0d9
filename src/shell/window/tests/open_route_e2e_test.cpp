// GET /open on the running program: an http(s) link reaches the opener
// first on PATH as exactly one argument; nothing else reaches it at all.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/proc/proc.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string first_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < end && read(fd, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

class OpenRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovu-open-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    // The stand-in writes each argument in brackets, then renames, so a
    // reader never sees half a file.
    const auto stub = dir_ / "bin" / "xdg-open";
    std::ofstream(stub) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '"
                        << (dir_ / "calls.tmp").string() << "'\n/bin/mv '" << (dir_ / "calls.tmp").string()
                        << "' '" << (dir_ / "calls").string() << "'\n";
    chmod(stub.c_str(), 0755);
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    auto child = core::proc::start({TOVU_ZEDAZUR_BIN, "--headless", "--store", (dir_ / "data").string(),
                                    "--port", "0"});
    ASSERT_TRUE(child.ok()) << child.error();
    child_ = std::move(*child);
    const std::string head = "TOVU Zedazur gateway (headless): ";
    const std::string line = first_line(child_.stdout_fd(), std::chrono::seconds(30));
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    const std::string url = line.substr(head.size());
    const auto t = url.find("/?t=");
    ASSERT_NE(t, std::string::npos);
    base_ = url.substr(0, t);
    token_ = url.substr(t + 4);
  }
  void TearDown() override {
    child_.kill();
    setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Status line and body of GET /open?u=<encoded>.
  std::pair<std::string, std::string> open(const std::string& encoded) {
    auto out = core::proc::run({"curl", "-s", "-i", "--max-time", "10",
                                base_ + "/open?t=" + token_ + "&u=" + encoded},
                               "", std::chrono::seconds(15));
    if (!out.ok()) return {"curl failed: " + out.error(), ""};
    const std::string& r = out->out;
    return {r.substr(0, r.find("\r\n")), r.substr(r.find("\r\n\r\n") + 4)};
  }

  // The opener's calls once its stand-in has written them (it renames its
  // file into place), or "" at the deadline.
  std::string wait_calls() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!fs::exists(dir_ / "calls") && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return slurp(dir_ / "calls");
  }

  fs::path dir_;
  std::string old_path_, base_, token_;
  core::proc::Child child_;
};

TEST_F(OpenRoute, HttpsLinkReachesTheOpenerAsOneArgument) {
  const auto [status, body] = open("https%3A%2F%2Fexample.org%2Fa%3Fb%3D1%26c%3D%24%28id%29");
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
  EXPECT_NE(body.find("handed to your browser (xdg-open)"), std::string::npos) << body;
  EXPECT_EQ(wait_calls(), "[https://example.org/a?b=1&c=$(id)]\n");
}

TEST_F(OpenRoute, OtherLinksAreRefusedAndNeverReachTheOpener) {
  const char* refused[] = {
      "mailto%3Asomeone%40example.org",
      "-https%3A%2F%2Fexample.org%2F",       // would read as an option
      "--help",
      "https%3A%2F%2Fexample.org%2F%0A-x",   // a newline inside
      "file%3A%2F%2F%2Fetc%2Fpasswd",
      "",
  };
  for (const char* u : refused) {
    const auto [status, body] = open(u);
    EXPECT_EQ(status, "HTTP/1.1 400 Bad Request") << u;
    EXPECT_NE(body.find("only http and https links are opened"), std::string::npos) << u;
  }
  // A link handed over after them is the only call the opener ever saw:
  // the refused ones were never passed on, not merely late.
  EXPECT_EQ(open("https%3A%2F%2Fexample.org%2Flast").first, "HTTP/1.1 200 OK");
  EXPECT_EQ(wait_calls(), "[https://example.org/last]\n");
}

}  // namespace
