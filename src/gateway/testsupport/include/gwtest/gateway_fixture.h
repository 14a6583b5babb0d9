// The gateway end to end, as its own tests and those of modules with
// routes drive it: a real server on loopback over a real App, the test
// routes (/test/...), the desktop routes with hooks that record what they
// were asked, and whatever a module's test adds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gateway/gateway.h"
#include "gwtest/test_app.h"
#include "gwtest/test_client.h"

namespace gwtest {

inline const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const std::string kCookie = "Cookie: tovu_token=" + kToken + "\r\n";
// What a browser adds to a fetch or link of the gateway's own page.
inline const std::string kOwn = kCookie + "Sec-Fetch-Site: same-origin\r\n";

class GatewayFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // A module's test: the states its routes need, and its routes.
  virtual shell::ModuleStates states() { return {}; }
  virtual void add_routes(gateway::Routes&) {}

  Answer get(const std::string& target, const std::string& extra = "");
  bool wait_in_flight(std::size_t n);

  std::unique_ptr<TestApp> t;
  gateway::Running running;
  std::uint16_t port = 0;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<std::uint64_t> badges;
  std::atomic<int> acted{0};
};

// Content-Type first, then the four fixed headers, in order.
void expect_security_headers(const Answer& a, const std::string& content_type);

}  // namespace gwtest
