// Hostile messages in the real reader, in headless Chromium: every gateway
// request and every request to a stand-in remote host is recorded. Each
// payload of the message would make a request to /pwned-N if any script,
// handler, style, refresh, embedded document or URL trick got through.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "gwtest/test_app.h"
#include "gateway/desktop_routes.h"
#include "gateway/gateway.h"
#include "gateway/http.h"
#include "mail/folders.h"
#include "mail/module.h"
#include "mail/reader.h"
#include "sorvaline/records.h"
#include "testsupport/chromium.h"
#include "testsupport/service.h"
#include "testsupport/wait.h"

namespace {

using nlohmann::json;
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
// Relative to the working directory, so the test has to be started from a folder this path fits.
const std::string kService = "../../../scripts/services/chromium";

// An HTTP server that records the target of every request it gets and
// hands each to `serve` (or answers 404).
class Recorder {
 public:
  // Port 0 lets the system pick a free port, which is then read back into port. The callback keeps
  // this, so a Recorder has to stay where it was built; its mutex already rules out copy and move.
  explicit Recorder(std::function<void(gateway::http::Request)> serve) : serve_(std::move(serve)) {
    auto s = gateway::http::Server::listen("127.0.0.1:0");
    if (!s.ok()) throw std::runtime_error("listen");
    server_ = std::move(s.value());
    port = server_->port();
    auto st = server_->serve([this](gateway::http::Request req) {
      {
        // Recorded before it is answered, so a request that is then refused still counts. The lock
        // is let go before serve_ runs, so a slow handler does not hold up the others.
        std::lock_guard<std::mutex> g(mu_);
        targets_.push_back(req.target());
      }
      if (serve_) {
        serve_(std::move(req));
      } else {
        gateway::http::Response a;
        a.status = 404;
        req.respond(std::move(a));
      }
    });
    if (!st.ok()) throw std::runtime_error("serve");
  }
  // Stops the server while the list and the mutex its callback uses are still alive.
  ~Recorder() { server_->stop(core::net::Deadline::after(std::chrono::seconds(5))); }
  // A copy, since requests may still be arriving while a caller walks the list.
  std::vector<std::string> targets() {
    std::lock_guard<std::mutex> g(mu_);
    return targets_;
  }
  // Matches the start of the target, so /mail/unread also covers /mail/unread?x=1.
  bool saw(const std::string& prefix) {
    for (const auto& t : targets()) {
      if (t.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::uint16_t port = 0;

 private:
  std::function<void(gateway::http::Request)> serve_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<gateway::http::Server> server_;
};

// Each numbered trick has its own path, so a recorded /pwned-N names the one that got through. The
// base tag would send relative addresses, /pwned-N included, to the remote recorder; without it
// they would reach the gateway, and both sides keep a list.
std::string hostile_html(std::uint16_t remote) {
  std::string r = "http://127.0.0.1:" + std::to_string(remote);
  return "<html><head><style>@import url(/pwned-20);</style><script>fetch('/pwned-21')</script>"
         "<meta http-equiv=\"refresh\" content=\"0;url=/pwned-7\"><base href=\"" + r + "/\">"
         "<link rel=\"stylesheet\" href=\"/pwned-11\"></head><body>"
         "<p>hostile</p><img src=x onerror=\"fetch('/pwned-1')\"><svg onload=\"fetch('/pwned-2')\"></svg>"
         "<div style=\"background:image-set('/pwned-3' 1x);height:5px\">a</div>"
         "<div style=\"background:-webkit-image-set(url(/pwned-4) 1x);height:5px\">b</div>"
         "<div style=\"background:\\75 rl(/pwned-5);height:5px\">c</div>"
         "<img src=\"&#xA0;data:image/x/../../pwned-6\">"
         "<iframe src=\"/pwned-8\"></iframe><object data=\"/pwned-9\"></object><embed src=\"/pwned-10\">"
         "<img src=\"b.png\"><img srcset=\"/pwned-12 1x\"><video poster=\"/pwned-13\"></video>"
         "<input type=\"image\" src=\"/pwned-14\">"
         "<noscript><p title=\"</noscript><img src=x onerror=fetch('/pwned-15')>\"></noscript>"
         "<math><mtext><table><mglyph><style><img src=x onerror=fetch('/pwned-16')></style></mglyph></table></mtext></math>"
         "<form action=\"/pwned-17\"><button autofocus onfocus=\"fetch('/pwned-22')\">x</button></form>"
         "<details open ontoggle=\"fetch('/pwned-18')\"><summary>s</summary></details>"
         "<a href=\"javascript:fetch('/pwned-19')\" id=\"location\">j</a>"
         "<div style=\"background-image:url(" + r + "/bg.png);height:5px\">d</div>"
         "<img src=\"" + r + "/remote.png\" alt=\"remote\">"
         "<p style=\"position:fixed;top:0;left:0;width:100%;height:100%;background:red\">overlay</p>"
         "</body></html>";
}

using testsupport::eventually;

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The browser is judged by the requests the two recorders hold, and the store by the flags at the
// end. The first open may reach the page's own addresses alone; the second may add one picture,
// asked for through the gateway.
TEST(ReaderBrowser, HostileMessageRunsNothingAndLoadsNothingUntilAsked) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  shell::ModuleStates modules;
  modules.add(std::make_shared<mail::State>());
  modules.add(std::make_shared<mail::ReaderState>());
  auto t = gwtest::make_test_app(kToken, {}, std::move(modules));
  std::uint8_t z = 0;
  tovucoords::Czyx at{};
  Recorder remote(nullptr);
  {
    // The lock is held for this block only; the page would otherwise find the store busy.
    auto store = t->app->store.lock();
    z = *mail::ensure_local(*store, "Hostile");
    at = *mail::seat_at(z, 0);
    // flags starts empty so that the open has something to mark. Both bodies are filled and the
    // first open names no view, so it shows the HTML one.
    json m = {{"uid", 0},           {"from", "Mallory <m@evil.test>"}, {"subject", "<img src=x onerror=alert(1)>"},
              {"date", "today"},   {"flags", json::array()},          {"text", "plain"},
              {"html", hostile_html(remote.port)}, {"headers", json::object()}, {"attachments", json::array()}};
    ASSERT_TRUE(sorvaline::docs::put_page(*store, at, "m", "mail-msg", m.dump()).ok());
  }

  auto routes = std::make_shared<gateway::Routes>();
  mail::register_reader_routes(*routes);
  mail::register_routes(*routes);  // /mail/counts and /mail/unread
  gateway::add_desktop_routes(*routes);
  routes->get("/mail/sync/state", [](gateway::Ctx& c) { c.json(R"({"progress":"","running":false})"); });
  // Refuses each picture, but only after gw has recorded the address asked for, which is what the
  // test checks.
  routes->get("/mail/img", [](gateway::Ctx& c) { c.refuse(403, "that image was not loaded: over 1 MB or unreachable"); });
  std::shared_ptr<shell::App> app = t->app;
  // The port is known only once gw listens, while its handler is built before that, so the handler
  // reads it through this shared value at each request.
  auto gw_port = std::make_shared<std::atomic<std::uint16_t>>(0);
  Recorder gw([app, routes, gw_port](gateway::http::Request r) {
    gateway::handle_request(std::move(r), app, *routes, gw_port->load());
  });
  gw_port->store(gw.port);

  std::string base = "http://127.0.0.1:" + std::to_string(gw.port);
  std::string coord = "70." + std::to_string(z) + ".1.1";
  std::string env = (std::filesystem::temp_directory_path() / ("reader-chromium-" + std::to_string(getpid()) + ".env")).string();
  auto open = [&](const std::string& query) {
    // The single quotes keep the shell from cutting the address at its & signs.
    return std::system((kService + " start '" + env + "' '" + base + "/mail?" + query + "&t=" + kToken + "'").c_str());
  };

  // 1. Opened: the page's own scripts run (they poll), nothing else does.
  ASSERT_EQ(open("folder=" + std::to_string(z) + "&msg=" + coord), 0);
  // Shows that the page was alive: without these polls, the absence of other requests would prove
  // nothing.
  bool polled = eventually([&] { return gw.saw("/mail/unread") && gw.saw("/mail/counts") && gw.saw("/call/incoming"); },
                         std::chrono::seconds(40));
  // Stopped before the checks, so a failed assertion below cannot leave the browser running and
  // the page sends no more requests meanwhile.
  std::system((kService + " stop '" + env + "'").c_str());
  // Names what is allowed rather than what is not, so a request that carries no /pwned number
  // fails too.
  const std::vector<std::string> own = {"/mail", "/mail/sync/state", "/mail/counts", "/mail/unread",
                                        "/call/incoming", "/badge", "/favicon.ico"};
  for (const auto& target : gw.targets()) {
    EXPECT_NE(std::find(own.begin(), own.end(), path_of(target)), own.end()) << "unexpected gateway request " << target;
  }
  EXPECT_TRUE(remote.targets().empty()) << remote.targets().front();
  ASSERT_TRUE(polled) << "the page's own scripts did not run under its policy";
  EXPECT_TRUE(gw.saw("/mail/sync/state"));

  // 2. The "load images" link: the picture goes to the gateway's proxy,
  // still nothing else fires and nothing reaches the remote host itself.
  ASSERT_EQ(open("folder=" + std::to_string(z) + "&msg=" + coord + "&view=html&images=1"), 0);
  bool asked = eventually([&] { return gw.saw("/mail/img"); }, std::chrono::seconds(40));
  eventually([&] { return gw.targets().size() > 0 && gw.saw("/mail/unread"); }, std::chrono::seconds(5));
  std::system((kService + " stop '" + env + "'").c_str());
  ASSERT_TRUE(asked);
  std::string want = "/mail/img?u=http%3A%2F%2F127.0.0.1%3A" + std::to_string(remote.port) + "%2Fremote.png";
  bool exact = false;
  // The list still holds the first open's requests, so they are checked again here. A picture
  // request other than the one for remote.png fails, so b.png and the bg.png background must not
  // be asked for either.
  for (const auto& target : gw.targets()) {
    EXPECT_EQ(target.find("/pwned"), std::string::npos) << target;
    EXPECT_EQ(target.find("/open"), std::string::npos) << target;
    if (path_of(target) == "/mail/img") {
      EXPECT_EQ(target, want);
    }
    exact = exact || target == want;
  }
  EXPECT_TRUE(exact);
  EXPECT_TRUE(remote.targets().empty());

  // The message was marked seen by the first open.
  auto store = t->app->store.lock();
  auto rec = store->get_record(at);
  ASSERT_TRUE(rec.has_value());
  // Exactly one flag: the second open finds the message seen, and unread_body then keeps it from
  // being written again.
  EXPECT_EQ(json::parse(rec->second.begin(), rec->second.end())["flags"], json::array({"\\Seen"}));
}

}  // namespace
