/*
 * Starts a gateway on loopback for each test and gives tests the means to query it. SetUp builds
 * the App with recording hooks, registers the desktop routes, the derived fixture's routes and the
 * /test ones, and then starts the server. Requests go through get, which depends on the port and
 * Host value stored at the end of SetUp. The hooks write to notes and badges under mu, while acted
 * is atomic.
 */
#include "gwtest/gateway_fixture.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "gateway/desktop_routes.h"
#include "gateway/frame.h"
#include "gateway/readers.h"

namespace gwtest {

using namespace gateway;

void GatewayFixture::SetUp() {
  shell::DesktopHooks hooks;
  hooks.notify = [this](const std::string& title, const std::string& b) {
    std::lock_guard<std::mutex> g(mu);
    notes.emplace_back(title, b);
  };
  hooks.set_badge = [this](std::uint64_t n) {
    std::lock_guard<std::mutex> g(mu);
    badges.push_back(n);
  };
  // SetUp runs after construction, so states() and add_routes() reach the derived fixture's
  // overrides. The token is the one kCookie carries.
  t = make_test_app(kToken, hooks, states());
  auto routes = std::make_shared<Routes>();
  add_desktop_routes(*routes);
  add_routes(*routes);
  routes->get("/test/page", [](Ctx& c) { c.page(groups_head(c.app, "chat") + "<p>hi</p></div></body></html>"); });
  // The JSON and bytes bodies hold both the brand text and a closing body tag, so a test can see
  // whether scripts are added to answers that are not pages.
  routes->get("/test/json", [](Ctx& c) { c.json("{\"x\":\"TOVU Zedazur</body>\"}"); });
  routes->get("/test/bytes", [](Ctx& c) { c.bytes("TOVU Zedazur</body>", kBytes); });
  routes->get("/test/redirect", [](Ctx& c) { respond_redirect(c.req, "/mail?note=done"); });
  // The s suffix keeps the text past the embedded NUL, and splitting the literal after \xFF stops
  // the hex escape from taking in the "c".
  routes->get("/test/dirty", [](Ctx& c) { using namespace std::string_literals;
    c.page("<p>a\0b\x1b\xFF" "c\td</p>"s); });
  routes->get_action("/test/act", [this](Ctx& c) {
    ++acted;
    c.json("{}");
  });
  routes->get("/test/throw", [](Ctx&) { throw std::runtime_error("route failed"); });
  routes->post(std::string(kSubmitPath), [](Ctx& c) { c.json(c.sandboxed ? "{\"sandboxed\":true}" : "{}"); });
  routes->post("/test/form", [](Ctx& c) {
    auto form = read_form(c.req);
    if (!form.ok()) return refuse_read(c.req, form.error());
    c.json("{\"n\":" + std::to_string(form->size()) + "}");
  });
  // Port 0 lets the system choose a free port, which is read back from running below.
  auto server = http::Server::listen("127.0.0.1:0");
  ASSERT_TRUE(server.ok()) << server.error();
  auto r = start(std::move(server.value()), t->app, routes);
  ASSERT_TRUE(r.ok());
  running = *r;
  port = running.port;
  // get_req and post_req put this value in the Host header, so it must be set before a test sends
  // anything.
  host_port = port;
}

Answer GatewayFixture::get(const std::string& target, const std::string& extra) {
  auto a = roundtrip(port, get_req(target, extra));
  EXPECT_TRUE(a.has_value()) << target;
  // With no answer the test is marked failed but goes on with a default Answer, whose status is 0.
  return a.value_or(Answer{});
}

bool GatewayFixture::wait_in_flight(std::size_t n) {
  // Polls for an exact match, 500 times 10 ms, so it gives up after about five seconds.
  for (int i = 0; i < 500; ++i) {
    if (running.in_flight->load() == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

void expect_security_headers(const Answer& a, const std::string& content_type) {
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", content_type},
      {"Content-Security-Policy", "default-src 'self' 'unsafe-inline' data:; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"}};
  // Guards the indexing below; a failure here returns from this helper only, not from the calling
  // test.
  ASSERT_GE(a.headers.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(a.headers[i], want[i]);
}

}  // namespace gwtest
