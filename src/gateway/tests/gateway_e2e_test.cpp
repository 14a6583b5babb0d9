// The gateway end to end: a real server on loopback, a real App over a
// real store, requests as raw bytes from our own client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/readers.h"
#include "gwtest/gateway_fixture.h"
#include "gwtest/test_app.h"
#include "gwtest/test_client.h"

namespace gateway {
namespace {

using gwtest::Answer;
using gwtest::roundtrip;
using gwtest::get_req;
using gwtest::post_req;
using gwtest::kToken;
using gwtest::kCookie;
using gwtest::kOwn;
using gwtest::expect_security_headers;

// The tests that drive the call routes are the calls module's.
class Gateway : public gwtest::GatewayFixture {};

TEST_F(Gateway, NoTokenIs401WhateverTheMethodAndPath) {
  for (const std::string& raw :
       {get_req("/test/page"), get_req("/nowhere"), post_req("/call/answer", "call=x"),
        "HEAD / HTTP/1.1\r\n" + gwtest::host_line() + "\r\n", "PUT /x HTTP/1.1\r\n" + gwtest::host_line() + "Content-Length: 0\r\n\r\n",
        get_req("/test/page?t=wrong"), get_req("/test/page", "Cookie: tovu_token=\"" + kToken + "\"\r\n"),
        get_req("/test/page", "Cookie: tovu_token=" + kToken.substr(1) + "\r\n")}) {
    auto a = roundtrip(port, raw);
    ASSERT_TRUE(a) << raw;
    EXPECT_EQ(a->status, 401) << raw;
    if (raw.rfind("HEAD", 0) != 0) {
      // What to do instead, and no link back into the same refusal.
      EXPECT_NE(a->body.find("refused (401)"), std::string::npos) << a->body;
      EXPECT_NE(a->body.find("Open the address that the program printed when it started"), std::string::npos)
          << a->body;
      EXPECT_NE(a->body.find("TOVU Zedazur gateway (headless): http://127.0.0.1:"), std::string::npos);
      EXPECT_EQ(a->body.find("<a "), std::string::npos) << a->body;
    }
    expect_security_headers(*a, "text/html; charset=utf-8");
    EXPECT_EQ(a->count("Set-Cookie"), 0);
  }
}

TEST_F(Gateway, TokenInQuerySetsTheCookieThatAdmitsLaterRequests) {
  Answer first = get("/test/page?t=" + kToken);
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.header("Set-Cookie"), "tovu_token=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");

  struct Case {
    std::string cookie_headers;
    int status;
  };
  const Case cases[] = {
      {kCookie, 200},
      {"Cookie: a=1 ;  tovu_token=" + kToken + " ; b=2\r\n", 200},
      {"Cookie: a=1\r\ncookie: tovu_token=" + kToken + "\r\n", 200},
      {"Cookie: tovu_token=" + kToken + "x\r\n", 401},
      {"Cookie: xtovu_token=" + kToken + "\r\n", 401},
  };
  for (const Case& c : cases) {
    Answer a = get("/test/page", c.cookie_headers);
    EXPECT_EQ(a.status, c.status) << c.cookie_headers;
    EXPECT_EQ(a.count("Set-Cookie"), 0) << c.cookie_headers;
  }
  // A valid cookie with a wrong t: admitted, no cookie set.
  Answer wrong_t = get("/test/page?t=nope", kCookie);
  EXPECT_EQ(wrong_t.status, 200);
  EXPECT_EQ(wrong_t.count("Set-Cookie"), 0);
  // Refusals and redirects never set it.
  EXPECT_EQ(get("/nowhere?t=" + kToken).count("Set-Cookie"), 0);
  EXPECT_EQ(get("/test/redirect?t=" + kToken).count("Set-Cookie"), 0);
}

// A browser opening the launch address gets the cookie and the same
// address without the token; a script's fetch or a plain tool is answered
// in place, as before.
TEST_F(Gateway, TheLaunchAddressLeavesTheTokenOutOfTheAddressBar) {
  const std::string html = "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n";
  struct Case {
    std::string target, headers;
    int status;
    std::string location;  // of a 303
  } cases[] = {
      {"/test/page?t=" + kToken, html, 303, "/test/page"},
      {"/?t=" + kToken, html, 303, "/"},
      {"/test/page?folder=3&t=" + kToken + "&x=a%26b+c", html, 303, "/test/page?folder=3&x=a%26b+c"},
      {"/test/page?t=" + kToken + "&t=" + kToken, html, 303, "/test/page"},
      {"//elsewhere.example/x?t=" + kToken, html, 303, "/elsewhere.example/x"},
      {"/test/page?t=" + kToken, "", 200, ""},
      {"/test/page?t=" + kToken, "Accept: */*\r\n", 200, ""},
      {"/test/page?t=nope", kCookie + html, 200, ""},
  };
  for (const Case& c : cases) {
    Answer a = get(c.target, c.headers);
    EXPECT_EQ(a.status, c.status) << c.target << " " << c.headers;
    if (c.status != 303) continue;
    EXPECT_EQ(a.header("Location"), c.location) << c.target;
    EXPECT_EQ(a.header("Set-Cookie"), "tovu_token=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");
    EXPECT_EQ(a.header("Cache-Control"), "no-store");
  }
  // The address it leads to opens with the cookie it set.
  EXPECT_EQ(get("/test/page?folder=3&x=a%26b+c", kCookie + html).status, 200);
}

TEST_F(Gateway, MethodAndPathRules) {
  struct Case {
    std::string raw;
    int status;
    std::string message;  // empty: the route answered
  };
  const Case cases[] = {
      {get_req("/nowhere", kCookie), 404, "no such route"},
      {get_req("/test/page/", kCookie), 404, "no such route"},
      {get_req("/TEST/page", kCookie), 404, "no such route"},
      {get_req("/%74est/page", kCookie), 404, "no such route"},
      {get_req("/test", kCookie), 404, "no such route"},
      {post_req("/nothing", "", kCookie), 405, "no such route"},
      {post_req("/test/page", "", kCookie), 405, "no such route"},
      {"HEAD /test/page HTTP/1.1\r\n" + gwtest::host_line() + kCookie + "\r\n", 405, "method not allowed"},
      {"DELETE /test/page HTTP/1.1\r\n" + gwtest::host_line() + kCookie + "\r\n", 405, "method not allowed"},
      {"OPTIONS /test/page HTTP/1.1\r\n" + gwtest::host_line() + kCookie + "\r\n", 405, "method not allowed"},
      {"BREW /test/page HTTP/1.1\r\n" + gwtest::host_line() + kCookie + "\r\n", 405, "method not allowed"},
      {get_req("/test/page?folder=3", kCookie), 200, ""},
      {get_req("/x/../test/page", kCookie), 200, ""},
      {get_req("/test/./page", kCookie), 200, ""},
      {get_req("@bad/x", kCookie), 400, "bad request target"},
  };
  for (const Case& c : cases) {
    auto a = roundtrip(port, c.raw);
    ASSERT_TRUE(a) << c.raw;
    EXPECT_EQ(a->status, c.status) << c.raw;
    if (!c.message.empty()) {
      expect_security_headers(*a, "text/html; charset=utf-8");
      if (c.raw.rfind("HEAD", 0) != 0) {
        EXPECT_EQ(a->body, refused_page(c.status, c.message)) << c.raw;
      }
    }
  }
}

TEST_F(Gateway, FramedPagesGetEachScriptOnceAndOtherAnswersNone) {
  auto count = [](const std::string& s, const std::string& n) {
    std::size_t k = 0;
    for (std::size_t p = s.find(n); p != std::string::npos; p = s.find(n, p + 1)) ++k;
    return k;
  };
  Answer page = get("/test/page", kCookie);
  EXPECT_EQ(count(page.body, "id=\"tovu-ring-style\""), 1u);
  EXPECT_EQ(count(page.body, "id=\"tovu-ring-poll\""), 1u);
  EXPECT_EQ(count(page.body, "id=\"tovu-unread-poll\""), 1u);
  EXPECT_NE(page.body.find(unread_poll_block() + "</body></html>"), std::string::npos);
  EXPECT_EQ(get("/test/json", kCookie).body, "{\"x\":\"TOVU Zedazur</body>\"}");
  EXPECT_EQ(get("/test/bytes", kCookie).body, "TOVU Zedazur</body>");
}

TEST_F(Gateway, AFailingRouteGetsAnEmpty500AndGivesItsSlotBack) {
  for (int i = 0; i < 40; ++i) {
    Answer a = get("/test/throw", kCookie);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, "");
  }
  EXPECT_TRUE(wait_in_flight(0)) << running.in_flight->load();
  EXPECT_EQ(get("/test/page", kCookie).status, 200);
}

TEST_F(Gateway, ExpectContinueIsAnsweredBeforeTheBodyIsSent) {
  int fd = gwtest::connect_to(port);
  ASSERT_GE(fd, 0);
  gwtest::send_bytes(fd, "POST /test/form HTTP/1.1\r\n" + gwtest::host_line() + kCookie + "Content-Length: 7\r\nExpect: 100-continue\r\n\r\n");
  auto cont = gwtest::read_answer(fd, true);
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  gwtest::send_bytes(fd, "a=1&b=2");
  auto a = gwtest::read_answer(fd);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "{\"n\":2}");
  ::close(fd);

  // Too large for its cap: refused at once, no 100, nothing read.
  int fd2 = gwtest::connect_to(port);
  gwtest::send_bytes(fd2, "POST /test/form HTTP/1.1\r\n" + gwtest::host_line() + kCookie + "Content-Length: 9999999\r\nExpect: 100-continue\r\n\r\n");
  auto refused = gwtest::read_answer(fd2);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 413);
  EXPECT_EQ(refused->header("Connection"), "close");
  ::close(fd2);
}

// DNS rebinding: a page of another site reaching the gateway under its
// own name sends its own Host; and a POST from another site's page carries
// that site's Origin.
TEST_F(Gateway, HostAndOriginMustBeTheGateway) {
  const std::string p = std::to_string(port);
  auto with = [&](const std::string& method_path, const std::string& headers, const std::string& body = "") {
    std::string raw = method_path + " HTTP/1.1\r\n" + headers + kCookie;
    if (method_path.rfind("POST", 0) == 0) raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return roundtrip(port, raw + "\r\n" + body).value_or(Answer{}).status;
  };
  struct Case {
    std::string method_path, headers;
    int status;
  };
  const Case cases[] = {
      {"GET /test/json", "Host: 127.0.0.1:" + p + "\r\n", 200},
      {"GET /test/json", "Host: localhost:" + p + "\r\n", 200},
      {"GET /test/json", "Host: LOCALHOST:" + p + "\r\n", 200},
      {"GET /test/json", "Host: [::1]:" + p + "\r\n", 200},
      {"GET /test/json", "Host: evil.example\r\n", 400},
      {"GET /test/json", "Host: evil.example:" + p + "\r\n", 400},
      {"GET /test/json", "Host: 127.0.0.1\r\n", 400},
      {"GET /test/json", "Host: 127.0.0.1:1" + p + "\r\n", 400},
      {"GET /test/json", "", 400},
      {"POST /test/form", "Host: 127.0.0.1:" + p + "\r\n", 200},
      {"POST /test/form", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://127.0.0.1:" + p + "\r\n", 200},
      {"POST /test/form", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://localhost:" + p + "\r\n", 200},
      {"POST /test/form", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", 403},
      {"POST /test/form", "Host: 127.0.0.1:" + p + "\r\nOrigin: https://127.0.0.1:" + p + "\r\n", 403},
      {"POST /test/form", "Host: 127.0.0.1:" + p + "\r\nOrigin: null\r\n", 403},
      // A GET is never refused for its Origin: reading is what the token guards.
      {"GET /test/json", "Host: 127.0.0.1:" + p + "\r\nOrigin: http://evil.example\r\n", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(with(c.method_path, c.headers, "a=1"), c.status) << c.method_path << " " << c.headers;

  Answer refused = roundtrip(port, "GET /test/json HTTP/1.1\r\nHost: evil.example\r\n" + kCookie + "\r\n").value_or(Answer{});
  EXPECT_EQ(refused.body, refused_page(400, "this gateway answers only to its own address"));

  // The sandboxed page's submission reaches its route marked as such, and
  // without a cookie too: the route admits it by its own token.
  std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  for (const std::string& cookie : {kCookie, std::string()}) {
    auto a = roundtrip(port, "POST /__tovu_submit HTTP/1.1\r\n" + host + cookie +
                                 "Origin: null\r\nContent-Length: 3\r\n\r\na=1").value_or(Answer{});
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"sandboxed\":true}");
    EXPECT_EQ(a.count("Set-Cookie"), 0);
  }
  auto own = roundtrip(port, post_req("/__tovu_submit", "a=1", kCookie)).value_or(Answer{});
  EXPECT_EQ(own.body, "{}");
  EXPECT_EQ(roundtrip(port, post_req("/__tovu_submit", "a=1")).value_or(Answer{}).status, 401);
}

// Slow bodies of refused requests hold nothing: every one is answered at
// once, body unread, and a normal client is served beside them.
TEST_F(Gateway, SlowBodyFloodDoesNotStopTheGateway) {
  std::vector<int> slow;
  for (std::size_t i = 0; i < kMaxInFlight + 8; ++i) {
    int fd = gwtest::connect_to(port);
    ASSERT_GE(fd, 0);
    // Half without a token (401), half with it to a missing route (404).
    std::string extra = (i % 2 ? kCookie : std::string()) + "Content-Length: 60000\r\n";
    gwtest::send_bytes(fd, get_req("/nothing", extra) + "x");
    slow.push_back(fd);
  }
  for (std::size_t i = 0; i < slow.size(); ++i) {
    auto a = gwtest::read_answer(slow[i]);
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, i % 2 ? 404 : 401);
    EXPECT_EQ(a->header("Connection"), "close");
  }
  Answer normal = get("/test/json", kCookie);
  EXPECT_EQ(normal.status, 200);
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(wait_in_flight(0));
}

// A server with a small connection cap and short head time, as a flood of
// slow clients meets the real limits.
class SmallServer : public ::testing::Test {
 protected:
  void start_with(http::ServerLimits limits) {
    t = gwtest::make_test_app(kToken);
    auto routes = std::make_shared<Routes>();
    routes->get("/test/json", [](Ctx& c) { c.json("{}"); });
    auto server = http::Server::listen("127.0.0.1:0", limits);
    ASSERT_TRUE(server.ok());
    auto r = start(std::move(server.value()), t->app, routes);
    ASSERT_TRUE(r.ok());
    running = *r;
    gwtest::host_port = running.port;
  }
  void TearDown() override { running.stop(core::net::Deadline::after(std::chrono::seconds(5))); }
  std::unique_ptr<gwtest::TestApp> t;
  Running running;
};

TEST_F(SmallServer, SlowHeaderFloodThenANormalClientIsServed) {
  start_with({.max_connections = 8});
  std::vector<int> slow;
  for (int i = 0; i < 20; ++i) {
    int fd = gwtest::connect_to(running.port);
    ASSERT_GE(fd, 0);
    gwtest::send_bytes(fd, "G");
    slow.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) {
    auto a = roundtrip(running.port, get_req("/test/json", kCookie));
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200);
  }
  for (int fd : slow) ::close(fd);
}

TEST_F(SmallServer, AHeadHasATotalDeadline) {
  start_with({.max_connections = 8, .head_timeout_ms = 300});
  int fd = gwtest::connect_to(running.port);
  ASSERT_GE(fd, 0);
  // One byte every 50 ms would keep an idle time-out waiting for ever.
  std::string head = get_req("/test/json", kCookie);
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  for (char ch : head.substr(0, head.size() - 2)) {
    if (!gwtest::send_bytes(fd, std::string(1, ch))) {
      closed = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(3)) break;
  }
  if (!closed) {
    char b;
    closed = ::recv(fd, &b, 1, 0) <= 0;
  }
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_EQ(roundtrip(running.port, get_req("/test/json", kCookie)).value_or(Answer{}).status, 200);
}

TEST_F(Gateway, BadgeAndNotifyReachTheDesktopHooks) {
  struct Case {
    std::string query;
    std::uint64_t n;
  };
  const Case cases[] = {{"", 0}, {"?n=abc", 0}, {"?n=150", 150}, {"?n=+7", 7}, {"?n=%207%20", 7},
                        {"?n=18446744073709551615", 18446744073709551615ull}, {"?n=18446744073709551616", 0}};
  for (const Case& c : cases) EXPECT_EQ(get("/badge" + c.query, kOwn).status, 204) << c.query;
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(badges.size(), std::size(cases));
    for (std::size_t i = 0; i < badges.size(); ++i) EXPECT_EQ(badges[i], cases[i].n) << cases[i].query;
  }

  // t is the title here: the page is admitted by its cookie.
  Answer n = get("/notify?t=New%20mail&b=work%3A%202", kOwn);
  EXPECT_EQ(n.status, 204);
  EXPECT_EQ(n.count("Set-Cookie"), 0);
  get("/notify", kOwn);
  std::lock_guard<std::mutex> g(mu);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], (std::pair<std::string, std::string>("New mail", "work: 2")));
  EXPECT_EQ(notes[1], (std::pair<std::string, std::string>("", "")));
}

// A second Host or Origin: one check could read the first and another
// reader the second, so neither is taken.
TEST_F(Gateway, DuplicateHostOrOriginIs400) {
  const std::string p = std::to_string(port);
  const std::string host = "Host: 127.0.0.1:" + p + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:" + p + "\r\n";
  const std::string cases[] = {
      "GET /test/json HTTP/1.1\r\n" + host + host + kCookie + "\r\n",
      "GET /test/json HTTP/1.1\r\n" + host + "host: evil.example\r\n" + kCookie + "\r\n",
      "GET /test/json HTTP/1.1\r\n" + host + origin + origin + kCookie + "\r\n",
      "POST /test/form HTTP/1.1\r\n" + host + origin + "Origin: http://evil.example\r\n" + kCookie +
          "Content-Length: 3\r\n\r\na=1",
  };
  for (const std::string& raw : cases) {
    Answer a = roundtrip(port, raw).value_or(Answer{});
    EXPECT_EQ(a.status, 400) << raw;
    EXPECT_EQ(a.body, refused_page(400, "a request may carry only one Host and one Origin header")) << raw;
  }
  EXPECT_EQ(roundtrip(port, "GET /test/json HTTP/1.1\r\n" + host + origin + kCookie + "\r\n").value_or(Answer{}).status,
            200);
}

// A page's text is sent whole as valid UTF-8: a bad byte or a stray
// control becomes U+FFFD, and what follows it is kept.
TEST_F(Gateway, PagesAreSentAsCleanUtf8) {
  Answer a = get("/test/dirty", kCookie);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "<p>a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD" "c\td</p>");
}

// Each method and path has one owner: a second registration is a conflict
// naming both, whichever registration call made it.
TEST(Routes, ASecondRegistrationOfOneMethodAndPathIsAConflictNamingBothOwners) {
  auto nothing = [](Ctx&) {};
  struct Case {
    std::function<void(Routes&)> second;
    std::string conflict;  // empty: none
  };
  const Case cases[] = {
      {[&](Routes& r) { r.get("/x", nothing); }, "GET /x is registered twice, by mail and by calls"},
      {[&](Routes& r) { r.get_action("/x", nothing); }, "GET /x is registered twice, by mail and by calls"},
      {[&](Routes& r) { r.post("/y", nothing); }, "POST /y is registered twice, by mail and by calls"},
      {[&](Routes& r) { r.post("/x", nothing); }, ""},
      {[&](Routes& r) { r.get("/x/", nothing); }, ""},
  };
  for (const Case& c : cases) {
    Routes routes;
    routes.owner("mail");
    routes.get("/x", nothing);
    routes.post("/y", nothing);
    routes.owner("calls");
    c.second(routes);
    auto st = routes.conflicts();
    if (c.conflict.empty()) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok()) << c.conflict;
      EXPECT_EQ(st.error(), c.conflict);
    }
  }
  // The first conflict is the one told; a table with none says so.
  Routes routes;
  EXPECT_TRUE(routes.conflicts().ok());
  routes.get("/a", nothing);
  routes.owner("pages");
  routes.get("/a", nothing);
  routes.get("/a", nothing);
  EXPECT_EQ(routes.conflicts().error(), "GET /a is registered twice, by gateway and by pages");
}

// A route that throws is told with its method and path, never its query
// (where the launch token may be), and its request gets the empty 500.
TEST(Routes, AnExceptionEscapingARouteIsLoggedWithTheRouteAndAnswered500) {
  auto t = gwtest::make_test_app(kToken);
  auto routes = std::make_shared<Routes>();
  routes->get("/fail/std", [](Ctx&) { throw std::runtime_error("the page could not be built"); });
  routes->post("/fail/other", [](Ctx&) { throw 7; });
  routes->get("/fine", [](Ctx& c) { c.json("{}"); });
  std::mutex mu;
  std::vector<std::string> lines;
  auto server = http::Server::listen("127.0.0.1:0");
  ASSERT_TRUE(server.ok());
  auto r = start(std::move(server.value()), t->app, routes, [&](const std::string& line) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(line);
  });
  ASSERT_TRUE(r.ok());
  gwtest::host_port = r->port;
  struct Case {
    std::string raw, line;
  };
  const Case cases[] = {
      {get_req("/fail/std?t=" + kToken + "&x=1"), "GET /fail/std failed: the page could not be built"},
      {post_req("/fail/other", "a=1", kCookie), "POST /fail/other failed with an exception of unknown type"},
  };
  for (const Case& c : cases) {
    Answer a = roundtrip(r->port, c.raw).value_or(Answer{});
    EXPECT_EQ(a.status, 500) << c.line;
    EXPECT_EQ(a.body, "") << c.line;
    std::lock_guard<std::mutex> g(mu);
    ASSERT_FALSE(lines.empty()) << c.line;
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_EQ(lines.back().find(kToken), std::string::npos);
  }
  EXPECT_EQ(roundtrip(r->port, get_req("/fine", kCookie)).value_or(Answer{}).status, 200);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(lines.size(), 2u);
  r->stop(core::net::Deadline::after(std::chrono::seconds(5)));
}

}  // namespace
}  // namespace gateway
