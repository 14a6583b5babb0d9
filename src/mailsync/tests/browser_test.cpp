// The pages that follow a sync, in headless Chromium against the real
// routes: the "Loading mail…" page polls GET /mail/sync/state and reloads
// once the job ends; the sync status page reloads itself while the job
// runs and then goes on to the mailbox with the result as its note.
#include <gtest/gtest.h>

#include <algorithm>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "gwtest/test_app.h"
#include "gateway/gateway.h"
#include "gateway/http.h"
#include "mail/module.h"
#include "mail/reader.h"
#include "mailsync/module.h"
#include "testsupport/chromium.h"
#include "testsupport/service.h"
#include "testsupport/wait.h"

namespace {

using namespace std::chrono_literals;
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kService = std::string(TOVU_SOURCE_DIR) + "/scripts/services/chromium";

using testsupport::eventually;

// The gateway with the sync routes and a stand-in mail page (the busy
// page), recording every request target.
class Gateway {
 public:
  Gateway() {
    shell::ModuleStates modules;
    state = std::make_shared<mailsync::State>();
    modules.add(state);
    modules.add(std::make_shared<mail::State>());
    t_ = gwtest::make_test_app(kToken, {}, std::move(modules));
    mailsync::register_routes(routes_);
    routes_.get("/mail", [](gateway::Ctx& c) { c.page(mail::store_busy_page()); });
    auto s = gateway::http::Server::listen("127.0.0.1:0");
    if (!s.ok()) throw std::runtime_error("listen");
    server_ = std::move(s.value());
    port = server_->port();
    auto app = t_->app;
    auto st = server_->serve([this, app](gateway::http::Request req) {
      {
        std::lock_guard<std::mutex> g(mu_);
        targets_.push_back(req.target());
      }
      gateway::handle_request(std::move(req), app, routes_, port);
    });
    if (!st.ok()) throw std::runtime_error("serve");
  }
  ~Gateway() { server_->stop(core::net::Deadline::after(5s)); }

  // Requests for exactly this target.
  std::size_t count_exact(const std::string& target) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<std::size_t>(std::count(targets_.begin(), targets_.end(), target));
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard<std::mutex> g(mu_);
    std::size_t n = 0;
    for (const auto& t : targets_) n += t.rfind(prefix, 0) == 0;
    return n;
  }
  void run_job() { *state->job.lock() = mailsync::SyncJob{"sync \xE2\x80\x94 ann", {"INBOX: 2 new"}, {}, false, 0, 0, 0}; }
  void end_job() {
    auto job = state->job.lock();
    (*job)->result = "synced 2 message(s) from 1 folder(s) in 0.4s \xE2\x80\x94 the store holds 9 record(s).";
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path + "?t=" + kToken;
  }

  std::shared_ptr<mailsync::State> state;
  std::uint16_t port = 0;

 private:
  std::unique_ptr<gwtest::TestApp> t_;
  gateway::Routes routes_;
  std::mutex mu_;
  std::vector<std::string> targets_;
  std::unique_ptr<gateway::http::Server> server_;
};

struct Browser {
  std::string env =
      (std::filesystem::temp_directory_path() / ("mailsync-chromium-" + std::to_string(getpid()) + ".env")).string();
  bool open(const std::string& url) { return std::system((kService + " start '" + env + "' '" + url + "'").c_str()) == 0; }
  ~Browser() { std::system((kService + " stop '" + env + "'").c_str()); }
};

TEST(SyncPagesInBrowser, LoadingPageReloadsWhenTheSyncEnds) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  Gateway gw;
  gw.run_job();
  Browser b;
  ASSERT_TRUE(b.open(gw.url("/mail")));
  // Polled while the job runs, no reload.
  ASSERT_TRUE(eventually([&] { return gw.count("/mail/sync/state") >= 2; }, 40s));
  // The launch address led on to the page without the token, once.
  EXPECT_EQ(gw.count("/mail?t="), 1u);
  EXPECT_EQ(gw.count_exact("/mail"), 1u);
  gw.end_job();
  EXPECT_TRUE(eventually([&] { return gw.count_exact("/mail") >= 2; }, 40s)) << "the page did not reload";
}

TEST(SyncPagesInBrowser, StatusPageFollowsTheJobToTheMailbox) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  Gateway gw;
  gw.run_job();
  Browser b;
  ASSERT_TRUE(b.open(gw.url("/mail/sync/status")));
  ASSERT_TRUE(eventually([&] { return gw.count("/mail/sync/status") >= 2; }, 40s)) << "no reload while running";
  gw.end_job();
  EXPECT_TRUE(eventually([&] { return gw.count("/mail?folder=0&note=synced%202%20message%28s%29") >= 1; }, 40s));
}

}  // namespace
