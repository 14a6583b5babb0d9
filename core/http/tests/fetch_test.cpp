// Requests against a real loopback server: what is refused before any
// connection, what a name resolving to loopback does, and the caps.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/http/fetch.h"
#include "testsupport/http_server.h"

namespace {

using core::ErrorKind;
using core::http::Policy;
using testsupport::Reply;
using testsupport::SeenRequest;

// GoogleTest builds a new fixture for each test, so each one starts its own server with an empty
// seen() list, and the request counts below are per test. The handler picks its reply by target,
// and a target it does not list, such as "/pic", gets the picture.
struct Fetch : ::testing::Test {
  testsupport::HttpServer server{[](const SeenRequest& r) {
    if (r.target == "/moved") return Reply{302, {{"Location", "/pic"}}, ""};
    if (r.target == "/big") return Reply{200, {}, std::string(2000, 'x')};
    if (r.target == "/slow") {
      // Longer than both the 300 ms limit and the 1400 ms bound in SizeAndTimeAreCapped, so a
      // fetch that waited for this reply would fail there.
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return Reply{200, {}, "late"};
    }
    // Sends the body back, so a test can compare the exact bytes the client put on the wire.
    if (r.target == "/form") return Reply{200, {{"Content-Type", "application/json"}}, r.body};
    return Reply{200, {{"Content-Type", "image/png"}}, "picture"};
  }};
  // Must stay below `server`: members are initialised in declaration order, and this one reads the
  // server's port.
  std::string port = std::to_string(server.port());

  Policy loopback_allowed() {
    Policy p;
    p.https_only = false;
    p.allow_loopback = true;
    p.user_agent = "test agent";
    return p;
  }
};

TEST_F(Fetch, LoopbackIsReachedOnlyUnderTheTestSwitch) {
  auto ok = core::http::fetch(server.base() + "/pic", loopback_allowed());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "picture");
  EXPECT_EQ(ok->content_type, "image/png");
  // An assertion that stops the test, because the next line indexes the first request. The count
  // of one is also the baseline for the check after the refused cases.
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_NE(server.seen()[0].head.find("User-Agent: test agent"), std::string::npos);

  // Leaves allow_loopback at its default; the cases below hold only while that default refuses
  // loopback.
  Policy off;
  off.https_only = false;
  struct Case {
    std::string url;
    ErrorKind kind;
  } cases[] = {
      {server.base() + "/pic", ErrorKind::denied},
      {"http://[::1]:" + port + "/pic", ErrorKind::denied},
      {"http://2130706433:" + port + "/pic", ErrorKind::denied},  // 127.0.0.1 written as one number
      {"http://0x7f.1:" + port + "/pic", ErrorKind::denied},
      {"http://localhost:" + port + "/pic", ErrorKind::denied},
      {"ftp://127.0.0.1:" + port + "/pic", ErrorKind::invalid},
      {"not a url", ErrorKind::invalid},
  };
  for (const auto& c : cases) {
    auto r = core::http::fetch(c.url, off);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.kind(), c.kind) << c.url << ": " << r.error();
  }
  EXPECT_EQ(server.seen().size(), 1u);  // nothing more reached the server
}

TEST_F(Fetch, PrivateAndLinkLocalAreRefusedEvenUnderTheTestSwitch) {
  // The switch opens loopback and nothing else. The IPv6 host needs its brackets here, since a
  // port is appended to it.
  for (const char* host : {"10.0.0.1", "192.168.1.1", "169.254.169.254", "[fd00::1]", "0.0.0.0"}) {
    auto r = core::http::fetch(std::string("http://") + host + ":" + port + "/pic", loopback_allowed());
    ASSERT_FALSE(r.ok()) << host;
    EXPECT_EQ(r.kind(), ErrorKind::denied) << host;
  }
}

TEST_F(Fetch, ANameIsCheckedByWhatItResolvesToAndPinnedThere) {
  Policy p;
  p.https_only = false;
  // Stands in for real name lookup, so the test decides which addresses a name has and which names
  // do not exist.
  p.resolve = [](const std::string& host) -> core::Result<std::vector<std::string>> {
    if (host == "pics.example.test") return std::vector<std::string>{"127.0.0.1"};
    // The public address comes first, so the refusal below shows that one forbidden address among
    // several is enough.
    if (host == "mixed.example.test") return std::vector<std::string>{"93.184.216.34", "10.0.0.5"};
    return core::fail(ErrorKind::not_found, "no such name");
  };
  auto refused = core::http::fetch("http://pics.example.test:" + port + "/pic", p);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.kind(), ErrorKind::denied);
  // The error must give the address found, since the host name alone would not explain the
  // refusal.
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos);
  auto mixed = core::http::fetch("http://mixed.example.test/pic", p);
  EXPECT_EQ(mixed.kind(), ErrorKind::denied);
  // A failure of the resolver reaches the caller with its own kind, not turned into `denied`.
  EXPECT_EQ(core::http::fetch("http://gone.example.test/pic", p).kind(), ErrorKind::not_found);
  EXPECT_TRUE(server.seen().empty());

  // Under the switch the name reaches the address the resolver gave,
  // with its own name as the Host.
  p.allow_loopback = true;
  // Same URL as the refused one; only the switch has changed, so the address check alone made the
  // difference.
  auto reached = core::http::fetch("http://pics.example.test:" + port + "/pic", p);
  ASSERT_TRUE(reached.ok()) << reached.error();
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_NE(server.seen()[0].head.find("Host: pics.example.test:" + port), std::string::npos);
}

TEST_F(Fetch, RedirectsAreAnswersNotFollowed) {
  auto r = core::http::fetch(server.base() + "/moved", loopback_allowed());
  ASSERT_TRUE(r.ok()) << r.error();
  // Following the Location to "/pic" would give status 200 and a second request.
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST_F(Fetch, SizeAndTimeAreCapped) {
  Policy p = loopback_allowed();
  p.max_body = 1000;
  auto big = core::http::fetch(server.base() + "/big", p);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.kind(), ErrorKind::io);
  EXPECT_NE(big.error().find("larger than 1000 bytes"), std::string::npos);
  // The body is exactly 2000 bytes, so the cap is inclusive: 2000 passes where 1000 failed.
  p.max_body = 2000;
  EXPECT_TRUE(core::http::fetch(server.base() + "/big", p).ok());

  p.time_limit = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto slow = core::http::fetch(server.base() + "/slow", p);
  EXPECT_EQ(slow.kind(), ErrorKind::timeout);
  // Less than the server's 1500 ms sleep, so passing proves the call gave up before the reply,
  // with 1100 ms to spare over the limit for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

TEST_F(Fetch, HttpsOnlyAllowsPlainHttpOnlyToLoopbackUnderTheSwitch) {
  Policy p = loopback_allowed();
  p.https_only = true;
  core::http::Request req;
  req.url = server.base() + "/form";
  // No method is set: giving a post_body is what makes this a POST. A space becomes %20 and not a
  // plus sign, the `&` and `=` inside a value are escaped, and the two UTF-8 bytes of the last
  // value are escaped one by one.
  req.post_body = core::http::form_encode({{"a b", "x&y=z"}, {"k", "\xC3\xA9"}});
  auto form = core::http::fetch(req, p);
  ASSERT_TRUE(form.ok()) << form.error();
  EXPECT_EQ(form->body, "a%20b=x%26y%3Dz&k=%C3%A9");
  ASSERT_EQ(server.seen().size(), 1u);
  EXPECT_EQ(server.seen()[0].method, "POST");
  EXPECT_NE(server.seen()[0].head.find("Content-Type: application/x-www-form-urlencoded"), std::string::npos);

  // A public address, so the refusal below can come only from the scheme; `invalid` instead of
  // `denied` confirms it.
  p.resolve = [](const std::string&) -> core::Result<std::vector<std::string>> {
    return std::vector<std::string>{"93.184.216.34"};
  };
  auto plain = core::http::fetch("http://service.example.test/register", p);
  EXPECT_EQ(plain.kind(), ErrorKind::invalid);
  EXPECT_NE(plain.error().find("only https"), std::string::npos);
  EXPECT_EQ(server.seen().size(), 1u);
}

}  // namespace
