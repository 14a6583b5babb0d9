// The gateway end to end: a real server on loopback, a real App over a
// real store, requests as raw bytes from our own client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "gateway/call_routes.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"
#include "gateway/readers.h"
#include "gwtest/test_app.h"
#include "gwtest/test_client.h"

namespace gateway {
namespace {

using gwtest::Answer;
using gwtest::roundtrip;
using gwtest::get_req;
using gwtest::post_req;

const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kCookie = "Cookie: tovu_token=" + kToken + "\r\n";
// What a browser adds to a fetch or link of the gateway's own page.
const std::string kOwn = kCookie + "Sec-Fetch-Site: same-origin\r\n";

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::DesktopHooks hooks;
    hooks.notify = [this](const std::string& t, const std::string& b) {
      std::lock_guard<std::mutex> g(mu);
      notes.emplace_back(t, b);
    };
    hooks.set_badge = [this](std::uint64_t n) {
      std::lock_guard<std::mutex> g(mu);
      badges.push_back(n);
    };
    t = gwtest::make_test_app(kToken, hooks);
    auto routes = std::make_shared<Routes>();
    add_call_routes(*routes);
    routes->get("/test/page", [](Ctx& c) { c.page(groups_head(c.app, "chat") + "<p>hi</p></div></body></html>"); });
    routes->get("/test/json", [](Ctx& c) { c.json("{\"x\":\"TOVU Zedazur</body>\"}"); });
    routes->get("/test/bytes", [](Ctx& c) { c.bytes("TOVU Zedazur</body>", kBytes); });
    routes->get("/test/redirect", [](Ctx& c) { respond_redirect(c.req, "/mail?note=done"); });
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
    auto server = http::Server::listen("127.0.0.1:0");
    ASSERT_TRUE(server.ok()) << server.error();
    auto r = start(std::move(server.value()), t->app, routes);
    ASSERT_TRUE(r.ok());
    running = *r;
    port = running.port;
    gwtest::host_port = port;
  }

  Answer get(const std::string& target, const std::string& extra = "") {
    auto a = roundtrip(port, get_req(target, extra));
    EXPECT_TRUE(a.has_value()) << target;
    return a.value_or(Answer{});
  }

  bool wait_in_flight(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      if (running.in_flight->load() == n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  std::unique_ptr<gwtest::TestApp> t;
  Running running;
  std::uint16_t port = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::uint64_t> badges;
  std::atomic<int> acted{0};
};

void expect_security_headers(const Answer& a, const std::string& content_type) {
  // Content-Type first, then the four fixed headers, in order.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", content_type},
      {"Content-Security-Policy", "default-src 'self' 'unsafe-inline' data:; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "same-origin"},
      {"Cache-Control", "no-store"}};
  ASSERT_GE(a.headers.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(a.headers[i], want[i]);
}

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
      EXPECT_EQ(a->body, refused_page(401, "this gateway needs the app's launch token"));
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

TEST_F(Gateway, HeadersOfEachAnswerKind) {
  expect_security_headers(get("/test/page", kCookie), "text/html; charset=utf-8");
  expect_security_headers(get("/test/json", kCookie), "application/json");
  expect_security_headers(get("/call/incoming", kCookie), "application/json");

  Answer r = get("/test/redirect", kCookie);
  EXPECT_EQ(r.status, 303);
  std::vector<std::pair<std::string, std::string>> own = {
      {"Location", "/mail?note=done"}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
  ASSERT_GE(r.headers.size(), 3u);
  EXPECT_EQ(std::vector(r.headers.begin(), r.headers.begin() + 3), own);
  for (const char* h : {"Content-Security-Policy", "X-Content-Type-Options", "Content-Type", "Set-Cookie"}) {
    EXPECT_EQ(r.count(h), 0) << h;
  }

  Answer b = get("/badge?n=3&t=" + kToken, "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(b.status, 204);
  ASSERT_FALSE(b.headers.empty());
  EXPECT_EQ(b.headers[0], (std::pair<std::string, std::string>("Cache-Control", "no-store")));
  for (const char* h : {"Content-Security-Policy", "Set-Cookie", "Content-Type"}) EXPECT_EQ(b.count(h), 0) << h;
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

TEST_F(Gateway, BusyPast33InFlightThenServesAgain) {
  // 33 requests whose bodies arrive slowly hold every worker slot.
  std::vector<int> slow;
  for (std::size_t i = 0; i < kMaxInFlight; ++i) {
    int fd = gwtest::connect_to(port);
    ASSERT_GE(fd, 0);
    gwtest::send_bytes(fd, "POST /test/form HTTP/1.1\r\n" + gwtest::host_line() + kCookie + "Content-Length: 3\r\n\r\na");
    slow.push_back(fd);
  }
  ASSERT_TRUE(wait_in_flight(kMaxInFlight)) << running.in_flight->load();

  Answer busy = get("/call/incoming?t=" + kToken);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(busy.header("Content-Type"), "text/plain; charset=UTF-8");
  for (const char* h : {"Content-Security-Policy", "X-Content-Type-Options", "Referrer-Policy", "Cache-Control",
                        "Set-Cookie"}) {
    EXPECT_EQ(busy.count(h), 0) << h;
  }

  // One finishes: the next request is admitted.
  gwtest::send_bytes(slow[0], "=1");
  auto done = gwtest::read_answer(slow[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "{\"n\":1}");
  ASSERT_TRUE(wait_in_flight(kMaxInFlight - 1));
  EXPECT_EQ(get("/call/incoming", kCookie).status, 200);

  for (std::size_t i = 1; i < slow.size(); ++i) {
    gwtest::send_bytes(slow[i], "=1");
    auto a = gwtest::read_answer(slow[i]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  for (int fd : slow) ::close(fd);
  EXPECT_TRUE(wait_in_flight(0)) << running.in_flight->load();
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

TEST_F(Gateway, PoisonedLockFailsThePageNotTheGateway) {
  // The page frame counts inbox lines under a lock of the messaging state;
  // a stand-in lock plays that part here.
  static shell::Locked<int> inbox;
  MessagingView view;
  view.received = [](shell::App&) {
    auto g = shell::lock_sound(inbox);
    return std::size_t{0};
  };
  set_messaging_view(view);
  try {
    auto g = inbox.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(inbox.poisoned());
  EXPECT_EQ(get("/test/page", kCookie).status, 500);
  EXPECT_EQ(get("/call/incoming", kCookie).status, 200);
  EXPECT_TRUE(wait_in_flight(0));
  set_messaging_view({});
}

TEST_F(Gateway, KeepAliveCarriesSeveralRequests) {
  int fd = gwtest::connect_to(port);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    gwtest::send_bytes(fd, get_req("/call/status", kCookie));
    auto a = gwtest::read_answer(fd);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->body, "{\"log\":[],\"running\":false}");
  }
  // An unread small body is skipped, the connection stays usable.
  // Both answers may come in one segment: read to the close and count.
  gwtest::send_bytes(fd, post_req("/call/answer", "call=zz", kCookie) +
                             get_req("/call/status", kCookie + "Connection: close\r\n"));
  std::string all;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, static_cast<std::size_t>(n));
  std::size_t oks = 0;
  for (std::size_t at = all.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos; at = all.find("HTTP/1.1 200 OK\r\n", at + 1)) ++oks;
  EXPECT_EQ(oks, 2u) << all;
  EXPECT_NE(all.find("{\"log\":[],\"running\":false}"), std::string::npos);
  ::close(fd);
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

TEST_F(Gateway, OversizedFormIs413) {
  for (const char* path : {"/test/form", "/call/answer"}) {
    Answer a = roundtrip(port, post_req(path, "call=" + std::string(3 << 20, 'a'), kCookie)).value_or(Answer{});
    EXPECT_EQ(a.status, 413) << path;
    EXPECT_NE(a.body.find("the form is larger than 2 MiB"), std::string::npos) << path;
  }
  EXPECT_TRUE(wait_in_flight(0));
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

TEST_F(Gateway, CallRoutes) {
  EXPECT_EQ(get("/call/incoming", kCookie).body, "{\"pending\":false}");
  Answer nf = get("/call/frame", kCookie);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, refused_page(404, "no frame yet"));

  {
    auto call = t->app->call.lock();
    call->incoming = shell::IncomingCall{"c1", "bob", "video"};
    call->frame = std::string("\x89PNG\r\n", 6);
    call->log = {"ringing bob", "connected"};
  }
  EXPECT_EQ(get("/call/incoming", kCookie).body, "{\"call\":\"c1\",\"from\":\"bob\",\"kind\":\"video\",\"pending\":true}");
  EXPECT_EQ(get("/call/status", kCookie).body, "{\"log\":[\"ringing bob\",\"connected\"],\"running\":false}");
  Answer frame = get("/call/frame", kCookie);
  EXPECT_EQ(frame.status, 200);
  EXPECT_EQ(frame.header("Content-Type"), "image/png");
  EXPECT_EQ(frame.body, std::string("\x89PNG\r\n", 6));

  auto answer = [&](const std::string& form) {
    return roundtrip(port, post_req("/call/answer", form, kCookie + "Content-Type: application/x-www-form-urlencoded\r\n"))
        .value_or(Answer{});
  };
  Answer stale = answer("call=other&accept=1");
  EXPECT_EQ(stale.status, 200);
  EXPECT_NE(stale.body.find("that call is no longer ringing"), std::string::npos);
  EXPECT_TRUE(t->app->call.lock()->incoming.has_value());

  Answer declined = answer("call=c1");  // no accept: declines
  EXPECT_NE(declined.body.find("declined"), std::string::npos);
  {
    auto call = t->app->call.lock();
    EXPECT_FALSE(call->incoming);
    EXPECT_EQ(call->declined, "c1");
    EXPECT_FALSE(call->accepted);
    call->incoming = shell::IncomingCall{"c2", "ann", "voice"};
  }
  Answer accepted = answer("call=c2&accept=1");
  EXPECT_NE(accepted.body.find("answered \xE2\x80\x94 the caller connects on its next try"), std::string::npos);
  EXPECT_TRUE(t->app->call.lock()->accepted);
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

// Another port of 127.0.0.1 is the same site, so its pages' tags and
// fetches carry the cookie: a GET that acts must also see that one of our
// own pages, or the window itself, asked.
TEST_F(Gateway, ActingGetsRunOnlyForTheGatewaysOwnPages) {
  const std::string p = std::to_string(port);
  const std::string own = "http://127.0.0.1:" + p;
  struct Case {
    std::string headers;
    bool acts;
  };
  const Case cases[] = {
      {"Sec-Fetch-Site: same-origin\r\n", true},
      {"Sec-Fetch-Site: none\r\n", true},  // typed, bookmarked, the window's own load
      {"Sec-Fetch-Site: same-site\r\n", false},
      {"Sec-Fetch-Site: cross-site\r\n", false},
      {"Sec-Fetch-Site: SAME-ORIGIN\r\n", false},
      {"Sec-Fetch-Site: same-origin\r\nSec-Fetch-Site: cross-site\r\n", false},
      // Fetch Metadata wins over a Referer that names us.
      {"Sec-Fetch-Site: cross-site\r\nReferer: " + own + "/mail\r\n", false},
      // Without Fetch Metadata: the Origin, else the Referer.
      {"Origin: " + own + "\r\n", true},
      {"Origin: http://localhost:" + p + "\r\n", true},
      {"Origin: http://127.0.0.1:1" + p + "\r\n", false},
      {"Origin: null\r\n", false},
      {"Origin: http://127.0.0.1:1" + p + "\r\nReferer: " + own + "/\r\n", false},
      {"Referer: " + own + "/mail/lists?folder=3\r\n", true},
      {"Referer: " + own + "\r\n", true},
      {"Referer: " + own + "?x\r\n", true},
      {"Referer: http://127.0.0.1:1" + p + "/\r\n", false},
      {"Referer: http://127.0.0.1:" + p + ".evil.example/\r\n", false},
      {"Referer: http://evil@127.0.0.1:" + p + "/\r\n", false},
      {"Referer: https://127.0.0.1:" + p + "/\r\n", false},
      {"Referer: " + own + "/\r\nReferer: " + own + "/\r\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const int before = acted.load();
    Answer a = get("/test/act", kCookie + c.headers);
    EXPECT_EQ(acted.load() - before, c.acts ? 1 : 0) << c.headers;
    if (c.acts) {
      EXPECT_EQ(a.status, 200) << c.headers;
    } else {
      EXPECT_EQ(a.status, 403) << c.headers;
      EXPECT_EQ(a.body, refused_page(403, "this gateway acts only for its own pages")) << c.headers;
    }
  }
  // The desktop routes act, so they follow the same rule; reading routes
  // answer another origin as before.
  const std::string foreign = kCookie + "Sec-Fetch-Site: same-site\r\n";
  EXPECT_EQ(get("/badge?n=3", foreign).status, 403);
  EXPECT_EQ(get("/notify?t=x&b=y", foreign).status, 403);
  EXPECT_EQ(get("/call/incoming", foreign).status, 200);
  EXPECT_EQ(get("/test/page", foreign).status, 200);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_TRUE(badges.empty());
  EXPECT_TRUE(notes.empty());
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

TEST_F(Gateway, MalformedRequestsGetAClear400) {
  for (const std::string& raw : {std::string("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n"),
                                 std::string("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"),
                                 std::string("GARBAGE\r\n\r\n")}) {
    auto a = roundtrip(port, raw);
    ASSERT_TRUE(a) << raw;
    EXPECT_EQ(a->status, 400) << raw;
  }
  EXPECT_EQ(get("/call/incoming", kCookie).status, 200);
}

}  // namespace
}  // namespace gateway
