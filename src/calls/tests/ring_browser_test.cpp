// A real browser on the gateway with the call routes: headless Chromium
// opens the URL with the launch token, keeps the cookie, and the page's
// ring script polls GET /call/incoming with that cookie alone.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "calls/module.h"
#include "calls/routes.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gwtest/test_app.h"
#include "testsupport/chromium.h"
#include "testsupport/service.h"

namespace gateway {
namespace {

const std::string kRingToken = "feedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedfacefeedface";
const std::string kChromiumService = "../../scripts/services/chromium";

TEST(Browser, RingScriptPollsWithTheCookie) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  shell::ModuleStates states;
  states.add(std::make_shared<calls::State>());
  auto t = gwtest::make_test_app(kRingToken, {}, std::move(states));
  auto routes = std::make_shared<Routes>();
  calls::register_routes(*routes);
  std::atomic<int> page_loads{0}, page_without_token{0}, polls{0};
  routes->get("/", [&](Ctx& c) {
    ++page_loads;
    // The launch address set the cookie and led here without the token.
    if (c.t.empty() && !c.set_cookie) ++page_without_token;
    c.page(groups_head(c.app, "") + "<div class=\"panel\">browser test</div></div></body></html>");
  });
  RouteFn incoming = *routes->find("GET", "/call/incoming");
  routes->get("/call/incoming", [&, incoming](Ctx& c) {
    // Only admitted requests get here; the script sends no token, so the
    // cookie alone let it in.
    if (c.t.empty()) ++polls;
    incoming(c);
  });
  auto server = http::Server::listen("127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  auto running = start(std::move(server.value()), t->app, routes);
  ASSERT_TRUE(running.ok());

  std::string env = (std::filesystem::temp_directory_path() / ("gw-chromium-" + std::to_string(getpid()) + ".env")).string();
  std::string url = "http://127.0.0.1:" + std::to_string(running->port) + "/?t=" + kRingToken;
  ASSERT_EQ(std::system((kChromiumService + " start '" + env + "' '" + url + "'").c_str()), 0);

  // The ring script ticks at once and then every 1.5 s: two polls show
  // both the first tick and the timer.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (polls.load() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::system((kChromiumService + " stop '" + env + "'").c_str());

  EXPECT_GE(page_loads.load(), 1);
  EXPECT_GE(page_without_token.load(), 1);
  EXPECT_GE(polls.load(), 2);
}

}  // namespace
}  // namespace gateway
