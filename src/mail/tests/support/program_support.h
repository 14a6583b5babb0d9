// Test support for the mail client's program tests: the real program,
// headless, on a temporary data directory, driven with curl, and the
// engine program reading the same store.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/proc/proc.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/temp_dir.h"

namespace mailtest {

using testsupport::slurp;

inline void write_file(const std::string& path, const std::string& text) { testsupport::put(path, text); }

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tovu-mail") {}
};

// One headless run of the program on a data directory.
struct Running {
  core::proc::Child child;
  std::string base, token;

  // `env`: NAME=VALUE settings for the program (through env(1)).
  static std::optional<Running> start(const std::string& data, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {TOVU_ZEDAZUR_BIN, "--headless", "--store", data, "--port", "0"});
    auto c = core::proc::start(argv);
    if (!c.ok()) return std::nullopt;
    Running r{std::move(*c), "", ""};
    std::string buf;
    const std::string head = "TOVU Zedazur gateway (headless): ";
    (void)testsupport::read_until(r.child.stdout_fd(), buf, core::net::Deadline::after(std::chrono::seconds(20)),
                                  [](const std::string& b) { return b.find('\n') != std::string::npos; });
    std::size_t at = buf.find(head);
    if (at == std::string::npos) return std::nullopt;
    std::string url = buf.substr(at + head.size(), buf.find('\n', at) - at - head.size());
    std::size_t t = url.find("?t=");
    r.token = url.substr(t + 3);
    r.base = url.substr(0, url.find('/', 7));
    return r;
  }

  // Ends the program the way the desktop session does and waits for it.
  void stop() {
    ::kill(child.pid(), SIGTERM);
    auto st = child.wait(std::chrono::seconds(15));
    EXPECT_TRUE(st.ok());
  }

  // Ends the program at once, as a crash or a power cut would.
  void kill_now() {
    ::kill(child.pid(), SIGKILL);
    (void)child.wait(std::chrono::seconds(15));
  }

  // curl with the launch cookie; returns the answer's head and body.
  std::string curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60", "-b", "tovu_token=" + token,
                                     // as the program's own pages ask
                                     "-H", "Sec-Fetch-Site: same-origin"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = core::proc::run(argv, "", std::chrono::seconds(90));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->out : std::string();
  }
  std::string body(const std::string& path) const {
    std::string out = curl({base + path});
    std::size_t cut = out.find("\r\n\r\n");
    return cut == std::string::npos ? out : out.substr(cut + 4);
  }
  std::string location(const std::string& answer) const {
    std::smatch m;
    if (std::regex_search(answer, m, std::regex("\r\nLocation: ([^\r]*)\r\n"))) return m[1];
    return "";
  }
  std::string import_file(const std::string& file, const std::string& folder = "") const {
    std::vector<std::string> args = {"-F", "file=@" + file};
    if (!folder.empty()) args.insert(args.end(), {"-F", "folder=" + folder});
    args.push_back(base + "/mail/import");
    return curl(args);
  }
};

inline std::string seed_of(const std::string& data) {
  std::string key = slurp(data + "/id.key");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

inline core::proc::RunOutput run_sorvaline(const std::string& data, std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv = {"env", "SORVALINE_KEY_HEX=" + seed_of(data), SORVALINE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--store", data + "/store.img"});
  auto r = core::proc::run(argv, input, std::chrono::seconds(60));
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : core::proc::RunOutput{};
}

}  // namespace mailtest
