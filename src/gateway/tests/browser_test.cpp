// A real browser on the gateway: headless Chromium opens the URL with the
// launch token and keeps the cookie; the page's unread poll reaches the
// desktop routes. (The ring script's poll of the call routes is the calls
// module's test.)
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/desktop_routes.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gwtest/test_app.h"
#include "testsupport/program.h"
#include "testsupport/chromium.h"
#include "testsupport/service.h"

namespace gateway {
namespace {

const std::string kToken = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";
const std::string kService = "../../scripts/services/chromium";

// The unread poll in a real page, its clock sped up a hundredfold: counts
// 2, busy, 2, 5 must ask for exactly one notification (for the rise to 5);
// a busy answer is no count of 0, so the 2 after it is no rise.
TEST(Browser, UnreadPollIgnoresBusyAnswers) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::uint64_t> badges;
  shell::DesktopHooks hooks;
  hooks.notify = [&](const std::string& t, const std::string& b) {
    std::lock_guard<std::mutex> g(mu);
    notes.emplace_back(t, b);
  };
  hooks.set_badge = [&](std::uint64_t n) {
    std::lock_guard<std::mutex> g(mu);
    badges.push_back(n);
  };
  auto t = gwtest::make_test_app(kToken, hooks);
  auto routes = std::make_shared<Routes>();
  add_desktop_routes(*routes);
  routes->get("/", [&](Ctx& c) {
    std::string fast =
        "<script>(function(){var st=window.setTimeout,si=window.setInterval;"
        "window.setTimeout=function(f,ms){return st(f,ms/100);};"
        "window.setInterval=function(f,ms){return si(f,ms/100);};})();</script>";
    c.page(groups_head(c.app, "") + fast + "</div></body></html>");
  });
  const std::vector<std::string> answers = {
      R"({"accounts":[{"folder":71,"name":"work · INBOX","unread":2}],"total":2})",
      R"({"accounts":[],"busy":true,"total":0})",
      R"({"accounts":[{"folder":71,"name":"work · INBOX","unread":2}],"total":2})",
      R"({"accounts":[{"folder":71,"name":"work · INBOX","unread":4},{"folder":72,"name":"home · INBOX","unread":1}],"total":5})"};
  std::atomic<std::size_t> served{0};
  routes->get("/mail/unread", [&](Ctx& c) {
    std::size_t i = served.fetch_add(1);
    c.json(answers[std::min(i, answers.size() - 1)], kJsonUtf8);
  });
  auto server = http::Server::listen("127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  auto running = start(std::move(server.value()), t->app, routes);
  ASSERT_TRUE(running.ok());

  std::string env = (std::filesystem::temp_directory_path() / ("gw-chromium-u-" + std::to_string(getpid()) + ".env")).string();
  std::string url = "http://127.0.0.1:" + std::to_string(running->port) + "/?t=" + kToken;
  ASSERT_EQ(std::system((kService + " start '" + env + "' '" + url + "'").c_str()), 0);
  // The notification and badges of an answer are posted after it is
  // served: wait for them too, not a fixed while.
  testsupport::eventually(
      [&] {
        std::lock_guard<std::mutex> g(mu);
        return served.load() >= answers.size() + 1 && !notes.empty() && badges.size() >= 3;
      },
      std::chrono::seconds(30));
  std::system((kService + " stop '" + env + "'").c_str());

  std::lock_guard<std::mutex> g(mu);
  ASSERT_GE(served.load(), answers.size());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "New mail");
  EXPECT_EQ(notes[0].second, "work \xC2\xB7 INBOX: 4 | home \xC2\xB7 INBOX: 1");
  // The busy answer set no badge; every real count did. Each badge is its
  // own request, so a loaded machine may deliver them out of order.
  ASSERT_GE(badges.size(), 3u);
  std::vector<std::uint64_t> first(badges.begin(), badges.begin() + 3);
  std::sort(first.begin(), first.end());
  EXPECT_EQ(first, (std::vector<std::uint64_t>{2, 2, 5}));
}

}  // namespace
}  // namespace gateway
