// The real program, headless: the image proxy and the relay switch are
// wired in, and their test switches are off, so a loopback server is
// never reached.
#include <gtest/gtest.h>

#include "program_support.h"
#include "core/util.h"
#include "testsupport/http_server.h"

namespace {

using mailtest::Running;
using mailtest::TempDir;

TEST(RelayProgram, LoopbackTargetsAreNeverReachedByTheRealProgram) {
  testsupport::HttpServer remote([](const testsupport::SeenRequest&) {
    return testsupport::Reply{200, {{"Content-Type", "image/png"}}, std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p')};
  });
  TempDir dir;
  auto p = Running::start(dir.path, {"TOVU_RELAY_ENDPOINT=" + remote.base() + "/relay"});
  ASSERT_TRUE(p);
  std::string img = p->curl({p->base + "/mail/img?u=" + core::pct_encode(remote.base() + "/pic.png")});
  EXPECT_EQ(img.rfind("HTTP/1.1 403", 0), 0u) << img.substr(0, 200);
  EXPECT_NE(img.find("that image was not loaded: over 1 MB or unreachable"), std::string::npos);
  std::string bad = p->curl({p->base + "/mail/img?u=" + core::pct_encode("ftp://example.test/x.png")});
  EXPECT_EQ(bad.rfind("HTTP/1.1 400", 0), 0u);
  std::string relay = p->curl({"--data", "account=nobody&action=enable", p->base + "/mail/relay"});
  EXPECT_EQ(relay.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_NE(relay.find("that account is not in this store"), std::string::npos);
  EXPECT_NE(relay.find("Add an account first"), std::string::npos);
  p->stop();
  EXPECT_TRUE(remote.seen().empty());
}

}  // namespace
