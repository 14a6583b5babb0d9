/*
 * Runs a program as a child process and talks to it over HTTP by way of curl. start() takes the
 * base URL, token and key from the child's first three stdout lines, while a reader thread gathers
 * stderr lines for wait_log, count_log and log, all under one mutex. stop() and kill_now() both
 * end in finish(), which must run before start() is used again, as restart() does. The arguments
 * are kept so that a restart uses the same store and environment.
 */
#include "testsupport/program.h"

#include <signal.h>

#include <cstdlib>

#include "testsupport/net.h"

namespace testsupport {

namespace {
// These requests stand for the program's own pages, as a browser marks a
// fetch or link of a page from the same origin.
const std::string kOwnPage = "Sec-Fetch-Site: same-origin";
}  // namespace

Program::Program(std::string bin, std::string store, std::vector<std::string> args, std::vector<std::string> env)
    : bin_(std::move(bin)), store_(std::move(store)), args_(std::move(args)), env_(std::move(env)) {
  start();
}

Program::~Program() { stop(); }

bool Program::start() {
  // Running through env lets NAME=value entries be set for the child alone, ahead of the binary's
  // own path.
  std::vector<std::string> argv{"env"};
  argv.insert(argv.end(), env_.begin(), env_.end());
  argv.insert(argv.end(), {bin_, "--headless", "--port", "0", "--store", store_});
  argv.insert(argv.end(), args_.begin(), args_.end());
  auto child = core::proc::start(argv, core::proc::Pipes{false, true, true});
  if (!child.ok()) return false;
  child_ = std::move(*child);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Lines of an earlier run go, so after a restart wait_log cannot be satisfied by old output.
    lines_.clear();
  }
  // Collected from the start, so nothing said while the URL is read is lost.
  reader_ = std::thread([this, fd = child_.stderr_fd()] {
    std::string line;
    while (read_line(fd, line, core::net::Deadline::never())) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
      cv_.notify_all();
    }
  });
  // The order of the three lines is fixed; the second is read only to reach the third. A false
  // return from here on leaves the child and the reader in place until stop(), kill_now() or the
  // destructor ends them.
  std::string url, store_line, key;
  if (!read_line(child_.stdout_fd(), url) || !read_line(child_.stdout_fd(), store_line) ||
      !read_line(child_.stdout_fd(), key))
    return false;
  const std::string head = "TOVU Zedazur gateway (headless): ";
  if (url.rfind(head, 0) != 0 || key.size() < 8) return false;
  url = url.substr(head.size());
  const std::size_t path = url.find('/', 7);
  base_ = url.substr(0, path);
  start_path_ = path == std::string::npos ? "/" : url.substr(path);
  const std::size_t t = url.find("?t=");
  token_ = t == std::string::npos ? "" : url.substr(t + 3);
  // Drops the eight leading characters of the line; the size check above keeps substr from
  // throwing.
  pubkey_ = key.substr(8);
  return true;
}

// Asks for an orderly exit and gives the child 15 seconds. The result is -1 when the child was not
// running or the wait failed.
int Program::stop() {
  int status = -1;
  if (child_.running()) {
    ::kill(child_.pid(), SIGTERM);
    auto st = child_.wait(std::chrono::seconds(15));
    status = st.ok() ? *st : -1;
  }
  finish();
  return status;
}

void Program::kill_now() {
  if (child_.running()) child_.kill();
  finish();
}

// The reader sees the end of the pipe once the program is gone; its
// descriptor is closed only after that.
void Program::finish() {
  if (reader_.joinable()) reader_.join();
  child_ = core::proc::Child();
  pubkey_.clear();
}

bool Program::restart() {
  stop();
  return start();
}

bool Program::wait_log(const std::string& text, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  // The condition is tested before the first wait and scans every stored line, so text logged
  // before the call counts too.
  return cv_.wait_for(g, limit, [&] {
    for (const auto& l : lines_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  });
}

std::size_t Program::count_log(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  std::size_t n = 0;
  // Adds one for each matching line, however often the text occurs in it.
  for (const auto& l : lines_) n += l.find(text) != std::string::npos;
  return n;
}

std::string Program::log() {
  std::lock_guard<std::mutex> g(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

// Expects curl to end its output with a newline and the status code. Splitting at the last newline
// keeps those in the body: "a\nb\n200" gives body "a\nb" and status 200. The 70 seconds exceed
// curl's own 60, so curl normally gives up first.
Answer Program::run(const std::vector<std::string>& argv) {
  auto r = core::proc::run(argv, "", std::chrono::seconds(70));
  Answer a;
  if (!r.ok()) return a;
  const auto nl = r->out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r->out.substr(0, nl);
  a.status = std::atoi(r->out.c_str() + nl + 1);
  return a;
}

Answer Program::get(const std::string& path, const std::vector<std::string>& curl_args) const {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "60", "-b", "tovu_token=" + token_, "-H", kOwnPage, "-w", "\n%{http_code}"};
  argv.insert(argv.end(), curl_args.begin(), curl_args.end());
  argv.push_back(base_ + path);
  return run(argv);
}

Answer Program::post(const std::string& path, const Fields& fields) const {
  std::vector<std::string> argv{"curl", "-s", "--max-time", "60", "-b", "tovu_token=" + token_, "-H", kOwnPage, "-w", "\n%{http_code}"};
  for (const auto& [k, v] : fields) {
    // curl encodes only what follows the first '=', so a field name must already be fit for a
    // form.
    argv.push_back("--data-urlencode");
    argv.push_back(k + "=" + v);
  }
  argv.push_back(base_ + path);
  return run(argv);
}

std::string Program::curl(std::vector<std::string> args) const {
  std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "60", "-b", "tovu_token=" + token_, "-H", kOwnPage};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = core::proc::run(argv, "", std::chrono::seconds(90));
  return r.ok() ? r->out : std::string();
}

// Sends neither the token cookie nor the same-origin header, like a first visit. The response
// headers go to stdout as well, so they precede the content in the answer's body.
Answer Program::get_fresh(const std::string& path) const {
  return run({"curl", "-s", "-D", "-", "--max-time", "60", "-w", "\n%{http_code}", base_ + path});
}

std::string Program::browser_url(const std::string& path) const {
  // A path that already has a query gets "&": "/a?x=1" becomes "/a?x=1&t=" and the token.
  return base_ + path + (path.find('?') == std::string::npos ? "?" : "&") + "t=" + token_;
}

}  // namespace testsupport
