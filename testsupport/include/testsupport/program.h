// One run of the desktop program for tests and benchmarks: headless, on a
// data folder, its gateway driven with curl and the launch cookie, its
// standard error collected line by line so a test can wait for a line.
//
// One thread drives a Program; the stderr reader is its own and is joined
// by stop(). The destructor stops a program that still runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/proc/proc.h"
#include "testsupport/wait.h"

namespace testsupport {

// An answer as curl gave it: the status, and the body (with the head first
// when it was asked for).
struct Answer {
  int status = 0;
  std::string body;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

class Program {
 public:
  // `bin` the program, `store` its data folder, `args` after "--store",
  // `env` NAME=VALUE settings (passed through env(1)). Starts at once.
  Program(std::string bin, std::string store, std::vector<std::string> args, std::vector<std::string> env = {});
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Whether the program printed its gateway URL, store and key lines.
  bool up() const { return !pubkey_.empty(); }
  // SIGTERM, as a session manager ends it; the exit status, -1 when it
  // was not running or did not end in 15 s.
  int stop();
  // SIGKILL, as a crash or a power cut would.
  void kill_now();
  // Stops and starts again with the same arguments.
  bool restart();

  // Waits for a line of standard error holding `text`.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::size_t count_log(const std::string& text);
  std::string log();

  // GET and urlencoded POST with the launch cookie, marked as asked by the
  // program's own pages (Sec-Fetch-Site: same-origin); curl() too.
  Answer get(const std::string& path, const std::vector<std::string>& curl_args = {}) const;
  Answer post(const std::string& path, const Fields& fields) const;
  // curl with the cookie and any arguments; its whole output.
  std::string curl(std::vector<std::string> args) const;
  // GET without the cookie, the answer's head first in the body.
  Answer get_fresh(const std::string& path) const;

  // "http://127.0.0.1:PORT", the path and query of the printed URL, and a
  // page as a browser opens it from that URL (the token in t).
  const std::string& base() const { return base_; }
  const std::string& start_path() const { return start_path_; }
  const std::string& token() const { return token_; }
  std::string browser_url(const std::string& path) const;
  const std::string& pubkey() const { return pubkey_; }
  const std::string& store() const { return store_; }

 private:
  bool start();
  void finish();
  static Answer run(const std::vector<std::string>& argv);

  std::string bin_, store_;
  std::vector<std::string> args_, env_;
  core::proc::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string base_, start_path_, token_, pubkey_;
};

}  // namespace testsupport
