// GET /mail/img through the real gateway against a loopback picture
// server: what is served, with which headers, and everything refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "gwtest/test_app.h"
#include "gwtest/test_client.h"
#include "core/util.h"
#include "gateway/gateway.h"
#include "mail/imgproxy.h"
#include "testsupport/http_server.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace std::string_literals;
using testsupport::Reply;
using testsupport::SeenRequest;

// Thirty-two bytes: the 8-byte signature and 24 zeros. That clears the 16-byte minimum, and
// sniff_image reads no further than the first four bytes here, so no decodable picture is needed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(24, '\0');

Reply picture(const SeenRequest& r) {
  if (r.target == "/pic.png") return {200, {{"Content-Type", "image/png"}}, kPng};
  // 15 bytes, one below the minimum, with the signature intact, so the size check alone can refuse
  // it.
  if (r.target == "/tiny.png") return {200, {{"Content-Type", "image/png"}}, kPng.substr(0, 15)};
  // The body is a valid picture on purpose: only the 302 status can cause the refusal.
  if (r.target == "/moved.png") return {302, {{"Location", "/pic.png"}}, kPng};
  if (r.target == "/logo.svg")
    return {200, {{"Content-Type", "image/svg+xml"}}, "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>"};
  // 6 + 1,048,570 bytes is exactly the limit, 1,048,576. No Content-Type is sent, so the served
  // type has to come from the bytes.
  if (r.target == "/max.gif") return {200, {}, "GIF89a" + std::string(1048576 - 6, 'g')};
  if (r.target == "/over.gif") return {200, {}, "GIF89a" + std::string(1048576 - 5, 'g')};
  if (r.target == "/gone.png") return {404, {}, kPng};
  return {200, {{"Content-Type", "text/html"}}, "<html><body>not a picture</body></html>"};
}

// A gateway serving GET /mail/img with the given fetch policy.
struct Gateway {
  std::unique_ptr<gwtest::TestApp> t;
  gateway::Running running;

  // The policy must be in the module states before make_test_app takes them over, because
  // img_route looks it up in the app on each request and uses the default policy when it finds
  // none.
  explicit Gateway(core::http::Policy policy) {
    shell::ModuleStates modules;
    auto st = std::make_shared<mail::ImgProxyState>();
    st->policy = std::move(policy);
    modules.add(st);
    t = gwtest::make_test_app("tok", {}, std::move(modules));
    auto routes = std::make_shared<gateway::Routes>();
    mail::register_imgproxy_routes(*routes);
    auto server = gateway::http::Server::listen("127.0.0.1:0");
    auto r = gateway::start(std::move(server.value()), t->app, routes);
    running = *r;
  }
  // Runs before the members are destroyed, so the server stops while the app it serves still
  // exists.
  ~Gateway() { running.stop(core::net::Deadline::after(std::chrono::seconds(5))); }

  // The URL is percent-encoded so that its own reserved characters stay inside the "u" value. The
  // cookie carries the token given to make_test_app. A failed round trip gives a default Answer.
  gwtest::Answer img(const std::string& url) {
    gwtest::host_port = running.port;
    auto a = gwtest::roundtrip(running.port,
                               gwtest::get_req("/mail/img?u=" + core::pct_encode(url), "Cookie: tovu_token=tok\r\n"));
    return a.value_or(gwtest::Answer{});
  }
};

// Starts from the program's own policy, so the size limit, time limit and user agent under test
// are the real ones; only loopback access and name lookup differ.
core::http::Policy test_policy(bool allow_loopback) {
  auto p = mail::ImgProxyState::image_policy();
  p.allow_loopback = allow_loopback;
  p.resolve = [](const std::string& host) -> core::Result<std::vector<std::string>> {
    if (host == "pics.sender.test") return std::vector<std::string>{"127.0.0.1"};
    return core::fail(core::ErrorKind::not_found, "no such name");
  };
  return p;
}

// Counts entries directly in the directory whose names begin with "tc-img-"; rfind from position 0
// can match only at the start.
std::size_t image_temporaries(const std::string& dir) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    n += e.path().filename().string().rfind("tc-img-", 0) == 0;
  return n;
}

TEST(ImageProxy, ServesAPictureTheTestAllowsWithSandboxedHeaders) {
  testsupport::TempDir tmp("imgproxy");
  // Set before the gateway starts, so temporary files placed by TMPDIR land where the count at the
  // end looks.
  setenv("TMPDIR", tmp.path.c_str(), 1);
  testsupport::HttpServer remote(picture);
  Gateway gw(test_policy(true));

  auto a = gw.img(remote.base() + "/pic.png");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, kPng);
  EXPECT_EQ(a.header("Content-Type"), "image/png");
  EXPECT_EQ(a.header("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a.header("Cache-Control"), "private, max-age=3600");
  // Stops the test here on a mismatch, since the next checks index the first request.
  ASSERT_EQ(remote.seen().size(), 1u);
  EXPECT_NE(remote.seen()[0].head.find("User-Agent: TOVU Zedazur/0.1 (mail reader)"), std::string::npos);
  // The gateway's login cookie must not travel on to the sender's server.
  EXPECT_EQ(remote.seen()[0].head.find("tovu_token"), std::string::npos);
  EXPECT_EQ(gw.img(remote.base() + "/max.gif").status, 200);

  struct Case {
    std::string url;
    int status;
  } refused[] = {
      {remote.base() + "/tiny.png", 403},   // 15 bytes
      {remote.base() + "/moved.png", 403},  // a redirect is not followed
      {remote.base() + "/logo.svg", 403},
      {remote.base() + "/over.gif", 403},   // one byte over 1 MiB
      {remote.base() + "/gone.png", 403},
      {remote.base() + "/page", 403},       // HTML is no picture
      {"http://10.0.0.1/p.png", 403},       // private, even under the test switch
      {"http://169.254.169.254/latest/meta-data", 403},
      {"ftp://127.0.0.1/p.png", 400},
      {"not a url", 400},
      {"", 400},
  };
  // Taken after the successful fetch of /pic.png, so that request is not mistaken for a followed
  // redirect.
  std::size_t before = remote.seen().size();
  for (const auto& c : refused) {
    auto r = gw.img(c.url);
    EXPECT_EQ(r.status, c.status) << c.url;
    const char* text = c.status == 403 ? "that image was not loaded: over 1 MB or unreachable"
                                       : "only http and https images are loaded";
    EXPECT_NE(r.body.find(text), std::string::npos) << c.url;
  }
  // The redirect was answered once and its target never asked for.
  std::size_t asked = 0;
  for (std::size_t i = before; i < remote.seen().size(); ++i) asked += remote.seen()[i].target == "/pic.png";
  EXPECT_EQ(asked, 0u);
  EXPECT_EQ(image_temporaries(tmp.path), 0u);
  unsetenv("TMPDIR");
}

TEST(ImageProxy, WithoutTheTestSwitchNothingLocalIsReached) {
  testsupport::HttpServer remote(picture);
  Gateway gw(test_policy(false));
  std::string port = std::to_string(remote.port());
  for (const std::string& url : {remote.base() + "/pic.png", "http://pics.sender.test:" + port + "/pic.png",
                                 "http://localhost:" + port + "/pic.png", "http://[::1]:" + port + "/pic.png",
                                 "http://2130706433:" + port + "/pic.png"}) {
    EXPECT_EQ(gw.img(url).status, 403) << url;
  }
  // A 403 also answers an unreachable server, so only the empty request list proves that nothing
  // was contacted.
  EXPECT_TRUE(remote.seen().empty());
}

TEST(ImageProxy, PicturesAreToldByTheirFirstBytes) {
  // The s suffix on the literals keeps embedded zero bytes; without it the RIFF samples would end
  // after five bytes and never reach the tag at offset 8. Two bytes suffice for JPEG because the
  // minimum size is checked in fetch_image, not in sniff_image.
  struct Case {
    std::string bytes;
    std::optional<std::string> type;
  } cases[] = {
      {"\x89PNG\r\n"s, "image/png"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"\xFF\xD8"s, "image/jpeg"},
      {"GIF87a"s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\0\0\0WAVEfmt "s, std::nullopt},
      {"<svg xmlns="s, std::nullopt},
      {"<?xml version=\"1.0\"?><svg>"s, std::nullopt},
      {"\xEF\xBB\xBF<svg>"s, std::nullopt},
      {"<html>"s, std::nullopt},
      {""s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::sniff_image(c.bytes), c.type) << c.bytes;
}

}  // namespace
