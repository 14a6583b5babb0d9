/*
 * Starts Chromium with two pipes and speaks the DevTools protocol over them as JSON messages, each
 * ended by a NUL byte. Page operations go through call(), which sends a numbered request and reads
 * messages until the answer with that number comes; other messages are dropped there.
 * next_message() has counted load events by then, so open() and click() reset the counter before
 * they act and wait_load() looks at it afterwards. start() must have attached to a tab before page
 * calls work, since they carry its session id.
 */
#include "testsupport/browser.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/crypto/bytes.h"
#include "testsupport/temp_dir.h"

extern char** environ;

namespace testsupport {

struct BrowserProfile {
  TempDir dir{"tovu-browser"};
};

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The limit for one wait, not for a whole operation: open() may spend up to 30 s on the answer to
// its request and another 30 s on the load event.
constexpr auto kStep = std::chrono::seconds(30);

std::string binary() {
  const char* b = std::getenv("CHROMIUM_BIN");
  return b && *b ? b : "/usr/bin/chromium";
}

}  // namespace

core::Result<std::unique_ptr<Browser>> Browser::start() {
  // Owned from the start, so an early return runs the destructor, which closes whatever pipe ends
  // were stored and kills the process if one was spawned.
  std::unique_ptr<Browser> b(new Browser());
  b->profile_ = std::make_unique<BrowserProfile>();
  int down[2], up[2];  // down: we write, Chromium reads fd 3; up: it writes fd 4
  if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return core::fail("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Chromium's --remote-debugging-pipe reads requests on descriptor 3 and writes answers on 4. The
  // pipe ends themselves are close-on-exec, so the program gets these copies and not our ends.
  posix_spawn_file_actions_adddup2(&fa, down[0], 3);
  posix_spawn_file_actions_adddup2(&fa, up[1], 4);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{binary(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--disable-dev-shm-usage", "--remote-debugging-pipe",
                                "--window-size=1100,900", "--user-data-dir=" + b->profile_->dir.path, "about:blank"};
  // argv points into the strings of args, which must stay unchanged until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The child's ends are closed here; while we held the write end of `up`, read() would never
  // report the end of the stream after Chromium is gone.
  close(down[0]);
  close(up[1]);
  b->to_ = down[1];
  b->from_ = up[0];
  if (rc != 0) return core::fail("chromium could not be started");
  b->pid_ = pid;

  // The Target calls address the browser, not a page: session_ is still empty, hence in_page is
  // false. With `flatten` the tab's messages share this pipe and are told apart by a top-level
  // sessionId.
  auto target = b->call("Target.createTarget", {{"url", "about:blank"}}, false);
  if (!target) return target.take_error();
  auto attached = b->call("Target.attachToTarget", {{"targetId", (*target)["targetId"]}, {"flatten", true}}, false);
  if (!attached) return attached.take_error();
  b->session_ = (*attached)["sessionId"].get<std::string>();
  // Without this Chromium sends no Page.loadEventFired, and wait_load() would run into its
  // deadline.
  auto enabled = b->call("Page.enable", json::object());
  if (!enabled) return enabled.take_error();
  return b;
}

Browser::~Browser() {
  if (to_ >= 0) close(to_);
  if (from_ >= 0) close(from_);
  if (pid_ > 0) {
    // The process is killed and reaped in the destructor's body, before the member profile_ is
    // destroyed and removes the folder Chromium was using.
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

core::Status Browser::send(const json& msg) {
  std::string text = msg.dump();
  // The NUL marks the end of the message. dump() escapes control characters, so none can occur
  // inside the text.
  text.push_back('\0');
  std::size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(to_, text.data() + off, text.size() - off);
    if (n <= 0) return core::fail("writing to chromium failed");
    off += static_cast<std::size_t>(n);
  }
  return core::ok();
}

core::Result<json> Browser::next_message(Clock::time_point until) {
  for (;;) {
    // One read may bring several messages or part of one. After "A\0B" the first call returns A,
    // and B stays in buf_ until its own NUL arrives. The buffer is looked at before the clock, so
    // a complete message is returned even past the deadline.
    auto nul = buf_.find('\0');
    if (nul != std::string::npos) {
      json j = json::parse(buf_.substr(0, nul), nullptr, false);
      buf_.erase(0, nul + 1);
      if (j.is_discarded()) continue;
      // Counted here because call() throws events away while it looks for its answer; a load that
      // fires in between would otherwise be lost.
      if (j.value("method", "") == "Page.loadEventFired") ++loads_seen_;
      return j;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return core::fail(core::ErrorKind::timeout, "chromium did not answer in time");
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char tmp[65536];
    ssize_t n = read(from_, tmp, sizeof tmp);
    if (n <= 0) return core::fail("chromium closed its pipe");
    buf_.append(tmp, static_cast<std::size_t>(n));
  }
}

core::Result<json> Browser::call(const std::string& method, json params, bool in_page) {
  const int id = next_id_++;
  json msg{{"id", id}, {"method", method}, {"params", std::move(params)}};
  if (in_page) msg["sessionId"] = session_;
  CORE_TRY(send(msg));
  const auto until = Clock::now() + kStep;
  for (;;) {
    auto m = next_message(until);
    if (!m) return m.take_error();
    // Events have no id, and the answer to an earlier call that timed out has a smaller one; both
    // are skipped.
    if (!m->contains("id") || (*m)["id"] != id) continue;
    if (m->contains("error")) return core::fail(method + ": " + (*m)["error"].dump());
    return m->value("result", json::object());
  }
}

core::Status Browser::wait_load(Clock::time_point until) {
  while (loads_seen_ == 0) {
    auto m = next_message(until);
    if (!m) return m.take_error();
  }
  return core::ok();
}

core::Status Browser::open(const std::string& url) {
  // Reset before the request, as the load event may be read while call() still waits for the
  // answer. Resetting later could erase it.
  loads_seen_ = 0;
  auto r = call("Page.navigate", {{"url", url}});
  if (!r) return r.take_error();
  // A navigation that fails is still answered with a result, so call() reports success and the
  // reason stands in errorText.
  if (r->contains("errorText")) return core::fail("navigating to " + url + ": " + (*r)["errorText"].dump());
  return wait_load(Clock::now() + kStep);
}

core::Status Browser::click(const std::string& selector) {
  loads_seen_ = 0;
  // Dumping the selector as JSON gives a quoted script literal with its quotes escaped: a[b="c"]
  // becomes "a[b=\"c\"]". A click that loads no page ends in the timeout of wait_load().
  auto found = eval("(function(){var e=document.querySelector(" + json(selector).dump() +
                    ");if(!e)return 'none';e.click();return 'clicked';})()");
  if (!found) return found.take_error();
  if (*found != "clicked") return core::fail("nothing on the page matches " + selector);
  return wait_load(Clock::now() + kStep);
}

core::Status Browser::set_file(const std::string& selector, const std::string& path) {
  auto doc = call("DOM.getDocument", json::object());
  if (!doc) return doc.take_error();
  auto node = call("DOM.querySelector", {{"nodeId", (*doc)["root"]["nodeId"]}, {"selector", selector}});
  if (!node) return node.take_error();
  // DevTools answers node id 0 when nothing matches, rather than an error.
  if (node->value("nodeId", 0) == 0) return core::fail("nothing on the page matches " + selector);
  auto set = call("DOM.setFileInputFiles", {{"files", json::array({path})}, {"nodeId", (*node)["nodeId"]}});
  if (!set) return set.take_error();
  return core::ok();
}

core::Result<std::string> Browser::eval(const std::string& expression) {
  auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
  if (!r) return r.take_error();
  // A script that throws still gets a normal answer, with the exception inside it.
  if (r->contains("exceptionDetails")) return core::fail("the script failed: " + (*r)["exceptionDetails"].dump());
  const json& v = (*r)["result"];
  // `undefined` comes without a value and gives an empty string. Otherwise a string is returned
  // without quotes and the rest as JSON: 1+1 gives "2".
  if (!v.contains("value")) return std::string();
  return v["value"].is_string() ? v["value"].get<std::string>() : v["value"].dump();
}

core::Status Browser::screenshot(const std::string& png_path) {
  auto r = call("Page.captureScreenshot", {{"format", "png"}});
  if (!r) return r.take_error();
  auto png = core::crypto::base64_decode(r->value("data", ""));
  if (!png) return core::fail("chromium sent a screenshot that is not base64");
  std::ofstream out(png_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
  // A file that could not be opened is caught here too, since the stream stays failed through the
  // write.
  if (!out) return core::fail("the screenshot could not be written to " + png_path);
  return core::ok();
}

core::Status Browser::set_window(int width, int height) {
  auto r = call("Emulation.setDeviceMetricsOverride",
                {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}});
  if (!r) return r.take_error();
  return core::ok();
}

core::Status Browser::emulate_color_scheme(const std::string& scheme) {
  auto r = call("Emulation.setEmulatedMedia",
                {{"features", json::array({{{"name", "prefers-color-scheme"}, {"value", scheme}}})}});
  if (!r) return r.take_error();
  return core::ok();
}

}  // namespace testsupport
