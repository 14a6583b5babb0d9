// How a sign-in that never reaches the server fails: the step in the text
// once, and the connection's kind kept.
#include "sorvaline/sync/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvaline::sync {
namespace {

// A loopback port, listening (the backlog completes connections, nobody
// answers) or only bound (connections are refused).
struct LoopbackPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  explicit LoopbackPort(bool listening) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!listening || ::listen(fd, 4) == 0) &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd); }
};

TEST(LoginSession, FailuresBeforeTheGreeting) {
  LoopbackPort silent(true), refusing(false);
  ASSERT_NE(silent.port, 0);
  ASSERT_NE(refusing.port, 0);
  struct Case {
    uint16_t port;
    std::string ca_file;
    core::ErrorKind kind;
    std::string error;  // how the text starts
  };
  const Case cases[] = {
      {silent.port, "/nonexistent/ca.pem", core::ErrorKind::invalid,
       "tls setup failed: cannot load the CA file /nonexistent/ca.pem: "},
      {refusing.port, "", core::ErrorKind::refused,
       "connect 127.0.0.1:" + std::to_string(refusing.port) + " failed: connection refused"},
  };
  for (const auto& c : cases) {
    ServerSettings s = server("127.0.0.1", c.port, "ann", "pw", true, false);
    s.ca_file = c.ca_file;
    s.io_timeout = std::chrono::milliseconds(2000);
    auto r = login_session(s);
    ASSERT_FALSE(r.ok()) << c.port;
    EXPECT_EQ(r.kind(), c.kind) << r.error();
    EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << r.error();
  }
}

}  // namespace
}  // namespace sorvaline::sync
