// The call routes through the real gateway: a real server on loopback, a
// real App over a real store with the calls module's state, requests as
// raw bytes from our own client. Several of these cases check the
// gateway's own rules (headers, the bound on requests in flight,
// keep-alive, form caps) on the call routes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "calls/module.h"
#include "calls/routes.h"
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

// Adds the calls module's state and routes to the shared fixture. The state is needed as well as
// the routes, because CallRoutes reaches into it through calls::find.
class Gateway : public gwtest::GatewayFixture {
 protected:
  shell::ModuleStates states() override {
    shell::ModuleStates s;
    s.add(std::make_shared<calls::State>());
    return s;
  }
  void add_routes(Routes& routes) override { calls::register_routes(routes); }
};

TEST_F(Gateway, HeadersOfEachAnswerKind) {
  expect_security_headers(get("/test/page", kCookie), "text/html; charset=utf-8");
  expect_security_headers(get("/test/json", kCookie), "application/json");
  expect_security_headers(get("/call/incoming", kCookie), "application/json");

  Answer r = get("/test/redirect", kCookie);
  EXPECT_EQ(r.status, 303);
  std::vector<std::pair<std::string, std::string>> own = {
      {"Location", "/mail?note=done"}, {"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}};
  ASSERT_GE(r.headers.size(), 3u);
  // Only the first three headers are compared, in order and with exact values; what follows them
  // is left open except for the names ruled out below.
  EXPECT_EQ(std::vector(r.headers.begin(), r.headers.begin() + 3), own);
  for (const char* h : {"Content-Security-Policy", "X-Content-Type-Options", "Content-Type", "Set-Cookie"}) {
    EXPECT_EQ(r.count(h), 0) << h;
  }

  // This request is admitted by the token in the query, not by the cookie, and the 204 must still
  // carry no Set-Cookie. The Sec-Fetch-Site header is needed because /badge acts and would
  // otherwise answer 403.
  Answer b = get("/badge?n=3&t=" + kToken, "Sec-Fetch-Site: same-origin\r\n");
  EXPECT_EQ(b.status, 204);
  ASSERT_FALSE(b.headers.empty());
  EXPECT_EQ(b.headers[0], (std::pair<std::string, std::string>("Cache-Control", "no-store")));
  for (const char* h : {"Content-Security-Policy", "Set-Cookie", "Content-Type"}) EXPECT_EQ(b.count(h), 0) << h;
}

TEST_F(Gateway, BusyPast33InFlightThenServesAgain) {
  // 33 requests whose bodies arrive slowly hold every worker slot.
  std::vector<int> slow;
  // Each request announces a body of 3 bytes but sends only "a", so its route stays waiting. The
  // later "=1" completes the form a=1, which is the one field counted in {"n":1}.
  for (std::size_t i = 0; i < kMaxInFlight; ++i) {
    int fd = gwtest::connect_to(port);
    ASSERT_GE(fd, 0);
    gwtest::send_bytes(fd, "POST /test/form HTTP/1.1\r\n" + gwtest::host_line() + kCookie + "Content-Length: 3\r\n\r\na");
    slow.push_back(fd);
  }
  // The connections are taken up on other threads, so sending is not enough: until all 33 are
  // counted, the next request could still find a free slot.
  ASSERT_TRUE(wait_in_flight(kMaxInFlight)) << running.in_flight->load();

  // Even a request with the right token gets the bare 503, without the page headers and without
  // the cookie that token would otherwise set.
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
  // The client can have its answer before the gateway lowers the count, so wait for 32 before
  // relying on the free slot.
  ASSERT_TRUE(wait_in_flight(kMaxInFlight - 1));
  EXPECT_EQ(get("/call/incoming", kCookie).status, 200);

  // Starts at 1 because slot 0 has already been answered; its socket is closed with the others
  // below.
  for (std::size_t i = 1; i < slow.size(); ++i) {
    gwtest::send_bytes(slow[i], "=1");
    auto a = gwtest::read_answer(slow[i]);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
  }
  for (int fd : slow) ::close(fd);
  // Back to zero shows that every slot was given up, including the one used by the request in
  // between.
  EXPECT_TRUE(wait_in_flight(0)) << running.in_flight->load();
}

TEST_F(Gateway, PoisonedLockFailsThePageNotTheGateway) {
  // The page frame counts inbox lines under a lock of the messaging state;
  // a stand-in lock plays that part here.
  static shell::Locked<int> inbox;
  MessagingView view;
  // The lock is static, so this function can use it without a capture and it outlives the view,
  // which is kept for the whole process.
  view.received = [](shell::App&) {
    auto g = shell::lock_sound(inbox);
    return std::size_t{0};
  };
  set_messaging_view(view);
  // The exception leaves the block while the guard is held, and releasing the guard during
  // unwinding is what poisons the lock.
  try {
    auto g = inbox.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(inbox.poisoned());
  // The framed page asks the view for its count, meets the poisoned lock and fails with 500.
  // /call/incoming writes JSON without the frame, so it still answers.
  EXPECT_EQ(get("/test/page", kCookie).status, 500);
  EXPECT_EQ(get("/call/incoming", kCookie).status, 200);
  EXPECT_TRUE(wait_in_flight(0));
  // The view is global to the process; left in place, it would make framed pages fail in later
  // tests too.
  set_messaging_view({});
}

TEST_F(Gateway, KeepAliveCarriesSeveralRequests) {
  int fd = gwtest::connect_to(port);
  ASSERT_GE(fd, 0);
  // Each answer is read before the next request goes out on the same socket, so three passes show
  // that the connection outlives an answer.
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
  // Counts status lines, since the two answers can arrive joined in any split. The search resumes
  // one past each hit so that it moves forward.
  std::size_t oks = 0;
  for (std::size_t at = all.find("HTTP/1.1 200 OK\r\n"); at != std::string::npos; at = all.find("HTTP/1.1 200 OK\r\n", at + 1)) ++oks;
  // If the 7 bytes of "call=zz" stayed in the stream, they would run into the next request line
  // and the second 200 would be missing.
  EXPECT_EQ(oks, 2u) << all;
  EXPECT_NE(all.find("{\"log\":[],\"running\":false}"), std::string::npos);
  ::close(fd);
}

TEST_F(Gateway, OversizedFormIs413) {
  for (const char* path : {"/test/form", "/call/answer"}) {
    // The form is 3145733 bytes, 5 for "call=" and 3 MiB of filler, against a cap of 2097152. When
    // no answer comes, an empty Answer stands in, so the checks report it instead of reading an
    // empty optional.
    Answer a = roundtrip(port, post_req(path, "call=" + std::string(3 << 20, 'a'), kCookie)).value_or(Answer{});
    EXPECT_EQ(a.status, 413) << path;
    EXPECT_NE(a.body.find("the form is larger than 2 MiB"), std::string::npos) << path;
  }
  EXPECT_TRUE(wait_in_flight(0));
}

TEST_F(Gateway, CallRoutes) {
  EXPECT_EQ(get("/call/incoming", kCookie).body, "{\"pending\":false}");
  Answer nf = get("/call/frame", kCookie);
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, refused_page(404, "no frame yet"));

  {
    // The guard lives only in this block. The routes read the same state on the gateway's threads,
    // so holding it across the requests below would block them.
    auto call = calls::find(*t->app)->call.lock();
    call->incoming = calls::IncomingCall{"c1", "bob", "video"};
    // The length is given explicitly: the byte 0x89, the letters PNG, CR and LF make 6. The route
    // must return these bytes unchanged.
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
  // An id that does not match the ringing call is still answered with 200, but changes nothing: c1
  // must go on ringing, as the check of incoming shows.
  Answer stale = answer("call=other&accept=1");
  EXPECT_EQ(stale.status, 200);
  EXPECT_NE(stale.body.find("that call is no longer ringing"), std::string::npos);
  EXPECT_TRUE(calls::find(*t->app)->call.lock()->incoming.has_value());

  Answer declined = answer("call=c1");  // no accept: declines
  EXPECT_NE(declined.body.find("declined"), std::string::npos);
  {
    // Declining clears the ringing call, records its id and leaves accepted unset. The next call,
    // c2, is then put in place under the same lock.
    auto call = calls::find(*t->app)->call.lock();
    EXPECT_FALSE(call->incoming);
    EXPECT_EQ(call->declined, "c1");
    EXPECT_FALSE(call->accepted);
    call->incoming = calls::IncomingCall{"c2", "ann", "voice"};
  }
  Answer accepted = answer("call=c2&accept=1");
  EXPECT_NE(accepted.body.find("answered \xE2\x80\x94 the caller connects on its next try"), std::string::npos);
  EXPECT_TRUE(calls::find(*t->app)->call.lock()->accepted);
}

// Another port of 127.0.0.1 is the same site, so its pages' tags and
// fetches carry the cookie: a GET that acts must also see that one of our
// own pages, or the window itself, asked.
TEST_F(Gateway, ActingGetsRunOnlyForTheGatewaysOwnPages) {
  const std::string p = std::to_string(port);
  const std::string own = "http://127.0.0.1:" + p;
  // Headers added to a request that already has a valid cookie, so a refusal here is about who
  // asked and not about a missing token.
  struct Case {
    std::string headers;
    bool acts;
  };
  // Several entries come close to our own address as text. With port 4000, "1" + p gives 14000,
  // which ends in our digits, and ".evil.example" after the port begins with our whole address. A
  // different letter case, a repeated header or another scheme is refused too, while localhost on
  // our port counts as ours.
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
    // The route counts its runs, so the difference shows whether it acted. The status alone could
    // not rule out a route that acted and was refused afterwards.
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
  // The desktop hooks fill these lists on the gateway's threads, hence the lock. Both must be
  // empty: the two refused requests never reached the desktop.
  std::lock_guard<std::mutex> g(mu);
  EXPECT_TRUE(badges.empty());
  EXPECT_TRUE(notes.empty());
}

TEST_F(Gateway, MalformedRequestsGetAClear400) {
  // A folded header line, two Content-Length values that disagree, and a request line without a
  // target or version. None carries the cookie, yet the answer is 400 and not 401, so they are
  // refused before the token check.
  for (const std::string& raw : {std::string("GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n"),
                                 std::string("POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"),
                                 std::string("GARBAGE\r\n\r\n")}) {
    auto a = roundtrip(port, raw);
    ASSERT_TRUE(a) << raw;
    EXPECT_EQ(a->status, 400) << raw;
  }
  // A well-formed request afterwards shows that the bad ones did not stop the gateway.
  EXPECT_EQ(get("/call/incoming", kCookie).status, 200);
}

}  // namespace
}  // namespace gateway
