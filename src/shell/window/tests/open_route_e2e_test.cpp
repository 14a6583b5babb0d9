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
#include <vector>

#include "core/proc/proc.h"
#include "testsupport/browser.h"
#include "testsupport/chromium.h"
#include "testsupport/http_server.h"
#include "testsupport/net.h"
#include "testsupport/program.h"
#include "testsupport/service.h"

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

  // Status line and body of GET /open?u=<encoded>, asked with these extra
  // headers (by default as a link on the program's own page).
  std::pair<std::string, std::string> open(const std::string& encoded,
                                           const std::string& header = "Sec-Fetch-Site: same-origin") {
    std::vector<std::string> argv{"curl", "-s", "-i", "--max-time", "10"};
    if (!header.empty()) argv.insert(argv.end(), {"-H", header});
    argv.push_back(base_ + "/open?t=" + token_ + "&u=" + encoded);
    auto out = core::proc::run(argv,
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

// A page of another origin (another local port is the same site, and the
// cookie goes along) cannot make the program open a link; the program's
// own pages and the user's own typed address can.
TEST_F(OpenRoute, OnlyTheProgramsOwnPagesOpenLinks) {
  const std::string p = base_.substr(base_.rfind(':') + 1);
  const std::string foreign[] = {"Sec-Fetch-Site: same-site", "Sec-Fetch-Site: cross-site",
                                 "Referer: http://127.0.0.1:1" + p + "/", "Origin: http://127.0.0.1:1" + p, ""};
  for (const std::string& h : foreign) {
    const auto [status, body] = open("https%3A%2F%2Fexample.org%2Fforeign", h);
    EXPECT_EQ(status, "HTTP/1.1 403 Forbidden") << h;
    EXPECT_NE(body.find("this gateway acts only for its own pages"), std::string::npos) << h;
  }
  EXPECT_EQ(open("https%3A%2F%2Fexample.org%2Ftyped", "Sec-Fetch-Site: none").first, "HTTP/1.1 200 OK");
  EXPECT_EQ(wait_calls(), "[https://example.org/typed]\n");
  fs::remove(dir_ / "calls");
  EXPECT_EQ(open("https%3A%2F%2Fexample.org%2Fown", "Referer: " + base_ + "/mail/lists").first, "HTTP/1.1 200 OK");
  EXPECT_EQ(wait_calls(), "[https://example.org/own]\n");
}

// Headless Chromium holds the program's cookie and opens a page served on
// another port of 127.0.0.1, the same site to the browser. Its tags,
// frames, no-cors fetches and a clicked link ask for every GET that acts;
// each is refused and nothing opens, notifies, dials or is recorded. The
// same requests from the program's own page do act.
TEST(ForeignPage, CannotMakeTheProgramAct) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  const fs::path dir = fs::temp_directory_path() / ("tovu-foreign-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "bin");
  auto stub = [&](const std::string& name) {
    const auto path = dir / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\nprintf '%s|' \"$@\" >> '" << (dir / name).string() << ".log'\necho >> '"
                        << (dir / name).string() << ".log'\n";
    chmod(path.c_str(), 0755);
  };
  stub("xdg-open");
  stub("notify-send");
  testsupport::Program prog(TOVU_ZEDAZUR_BIN, (dir / "data").string(), {},
                            {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(prog.up());
  const std::string gw = prog.base();
  const std::string dead = "127.0.0.1:" + std::to_string(testsupport::free_port());
  const std::string pin(64, 'a');
  const std::vector<std::string> acts = {
      "/open?u=https%3A%2F%2Fexample.org%2Fimg",
      "/open?u=https%3A%2F%2Fexample.org%2Fleave&l=weekly%40lists.example.org&m=link",
      "/notify?t=pwned&b=by%20a%20page",
      "/badge?n=99",
      "/call?to=mallory&peer=" + dead + "&pin=" + pin + "&kind=voice&secs=1",
      "/mail?folder=70&msg=70.1.1.1",
  };
  // Every way a page can ask without script reading the answer.
  std::string html = "<!doctype html><title>elsewhere</title>";
  for (std::size_t i = 0; i < acts.size(); ++i) {
    html += "<img src=\"" + gw + acts[i] + "&via=img\">";
    html += "<iframe src=\"" + gw + acts[i] + "&via=frame\"></iframe>";
  }
  html += "<script>";
  for (const std::string& a : acts)
    html += "fetch('" + gw + a + "&via=fetch',{mode:'no-cors',credentials:'include'}).catch(function(){});";
  html += "</script><a id=\"go\" href=\"" + gw + acts[0] + "&via=link\">go</a>";
  testsupport::HttpServer site([&](const testsupport::SeenRequest&) {
    return testsupport::Reply{200, {{"Content-Type", "text/html; charset=utf-8"}}, html};
  });

  auto browser = testsupport::Browser::start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  testsupport::Browser& b = **browser;
  ASSERT_TRUE(b.open(prog.browser_url("/")).ok());  // the cookie is set
  ASSERT_TRUE(b.open(site.base() + "/").ok());
  const std::size_t asked = acts.size() * 3;
  const std::string refusal = "refused 403: this gateway acts only for its own pages";
  EXPECT_TRUE(prog.wait_log(refusal, std::chrono::seconds(20)));
  EXPECT_TRUE(testsupport::eventually([&] { return prog.count_log(refusal) >= asked; }, std::chrono::seconds(20)))
      << prog.count_log(refusal) << " of " << asked << " refused\n" << prog.log();
  ASSERT_TRUE(b.click("#go").ok());
  EXPECT_NE(b.dom().value_or("").find("this gateway acts only for its own pages"), std::string::npos);
  EXPECT_EQ(prog.count_log(refusal), asked + 1);
  // Nothing acted: no opener, no notification, no call, no ledger entry.
  EXPECT_FALSE(fs::exists(dir / "xdg-open.log"));
  EXPECT_FALSE(fs::exists(dir / "notify-send.log"));
  EXPECT_EQ(prog.get("/call/status").body.find("mallory"), std::string::npos);
  // The unsubscribe ledger (its record is absent until a first entry).
  EXPECT_EQ(prog.get("/raw?coord=70.0.0.4").body.find("weekly@lists.example.org"), std::string::npos);

  // The same asks from the program's own page: a link clicked there and
  // the page's own fetches.
  ASSERT_TRUE(b.open(gw + "/").ok());
  ASSERT_TRUE(b.eval("(function(){var a=document.createElement('a');a.id='own';a.href=" + std::string("'") + acts[1] +
                     "';document.body.appendChild(a);a.textContent='own';return 'ok';})()")
                  .ok());
  ASSERT_TRUE(b.click("#own").ok());
  EXPECT_NE(b.dom().value_or("").find("link handed off"), std::string::npos) << b.dom().value_or("");
  ASSERT_TRUE(b.open(gw + "/").ok());
  ASSERT_TRUE(b.eval("fetch('" + acts[2] + "');fetch('" + acts[4] + "');'ok'").ok());
  EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(dir / "xdg-open.log"); }));
  EXPECT_EQ(slurp(dir / "xdg-open.log"), "https://example.org/leave|\n");
  EXPECT_TRUE(testsupport::eventually([&] { return fs::exists(dir / "notify-send.log"); }));
  EXPECT_NE(slurp(dir / "notify-send.log").find("pwned|by a page|"), std::string::npos);
  EXPECT_TRUE(testsupport::eventually(
      [&] { return prog.get("/call/status").body.find("mallory") != std::string::npos; }, std::chrono::seconds(30)));
  EXPECT_NE(prog.get("/raw?coord=70.0.0.4").body.find("weekly@lists.example.org"), std::string::npos);
  EXPECT_EQ(prog.count_log(refusal), asked + 1);
  prog.stop();
  fs::remove_all(dir);
}

}  // namespace
