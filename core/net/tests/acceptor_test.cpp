/*
 * Runs a real Acceptor on a loopback port and checks its connection cap, idle eviction,
 * per-address share and stop. echo builds the server, dial and dial_from make clients, and echoes
 * does one round trip to learn whether the server kept a client. The clients stay in local
 * variables because closing one gives its slot back, so their lifetimes are part of each scenario.
 */
#include "core/net/acceptor.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/net/socket.h"
#include "testsupport/wait.h"

namespace core::net {
namespace {

using namespace std::chrono_literals;

using testsupport::eventually;

// An echo server of one line per connection: reads bytes and writes them
// back until the client leaves. `idle` marks it idle while it waits.
std::unique_ptr<Acceptor> echo(AcceptOptions opts) {
  // Port 0 lets the kernel pick a free port, which the clients then learn from a.port().
  auto l = listen_tcp("127.0.0.1:0");
  EXPECT_TRUE(l.ok());
  auto a = Acceptor::start(std::move(l.value()), opts, [](Conn& c) {
    char buf[256];
    while (true) {
      c.set_idle(true);
      auto n = read_some(c.fd(), buf, sizeof buf, Deadline::after(30s));
      c.set_idle(false);
      // An error, a timeout or the client's end leaves the handler, which ends its service of this
      // connection.
      if (!n.ok() || *n == 0) return;
      if (!write_all(c.fd(), std::string_view(buf, *n), Deadline::after(5s)).ok()) return;
    }
  });
  EXPECT_TRUE(a.ok()) << a.error();
  return std::move(a.value());
}

UniqueFd dial(const Acceptor& a) {
  auto c = dial_tcp("127.0.0.1:" + std::to_string(a.port()), Deadline::after(5s));
  EXPECT_TRUE(c.ok());
  return std::move(c.value());
}

// Whether the connection echoes, or is closed (false).
bool echoes(const UniqueFd& fd) {
  if (!write_all(fd.get(), "ping", Deadline::after(2s)).ok()) return false;
  char buf[4];
  // The write alone proves little: the kernel may accept bytes for a connection the server has
  // already closed. Only the echoed reply shows that a handler is running.
  return read_exact(fd.get(), buf, 4, Deadline::after(5s)).ok() && std::string(buf, 4) == "ping";
}

TEST(Acceptor, CapClosesTheRestAtOnceAndFreesSlots) {
  auto a = echo({.max_connections = 3, .evict_idle = false});
  std::vector<UniqueFd> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(dial(*a));
    // The round trip makes sure the server has taken this connection before the next one is
    // dialled, so the count is exact.
    ASSERT_TRUE(echoes(held.back()));
  }
  UniqueFd over = dial(*a);
  // The dial itself succeeds, since the kernel completes the handshake before the acceptor
  // decides. The refusal shows up as a closed stream.
  EXPECT_FALSE(echoes(over));
  held.pop_back();  // one slot comes free
  // The server notices the closed client on its own thread, so the count drops from 3 to 2 a
  // little later.
  ASSERT_TRUE(eventually([&] { return a->connections() == 2; }));
  UniqueFd later = dial(*a);
  EXPECT_TRUE(echoes(later));
}

TEST(Acceptor, EvictsTheLongestIdleAtTheCap) {
  auto a = echo({.max_connections = 2, .evict_idle = true});
  UniqueFd first = dial(*a);
  ASSERT_TRUE(echoes(first));
  UniqueFd second = dial(*a);
  ASSERT_TRUE(echoes(second));
  ASSERT_TRUE(echoes(second));  // second is now idle more recently
  // With both slots taken, a third client needs one of them; first has been idle longer than
  // second, so it is the one to go.
  UniqueFd third = dial(*a);
  EXPECT_TRUE(echoes(third));
  EXPECT_FALSE(echoes(first));
  EXPECT_TRUE(echoes(second));
}

// A connection from a given loopback source address.
UniqueFd dial_from(const Acceptor& a, const char* source) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(a.port());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  return fd;
}

// One address fills its own share, never the slots of the others.
TEST(Acceptor, OneAddressGetsNoMoreThanItsShare) {
  auto a = echo({.max_connections = 8, .evict_idle = false, .max_per_address = 2});
  std::vector<UniqueFd> crowd;
  for (int i = 0; i < 2; ++i) {
    crowd.push_back(dial_from(*a, "127.0.0.2"));
    ASSERT_TRUE(echoes(crowd.back()));
  }
  UniqueFd over = dial_from(*a, "127.0.0.2");
  // Refused with only 2 of 8 slots in use, so it is the share of 2 that applies and not the cap.
  EXPECT_FALSE(echoes(over));
  UniqueFd other = dial_from(*a, "127.0.0.3");
  EXPECT_TRUE(echoes(other));
  crowd.pop_back();  // the address's share comes free again
  ASSERT_TRUE(eventually([&] { return a->connections() == 2; }));
  UniqueFd again = dial_from(*a, "127.0.0.2");
  EXPECT_TRUE(echoes(again));
}

TEST(Acceptor, StopEndsBlockedConnectionsAndJoins) {
  auto a = echo({.max_connections = 8});
  std::vector<UniqueFd> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(dial(*a));
    ASSERT_TRUE(echoes(held.back()));
  }
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(a->stop(Deadline::after(5s)));
  // The handlers sit in reads of up to 30 seconds, so ending within 2 shows that stop woke them.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(a->connections(), 0u);
  char b;
  auto r = read_some(held[0].get(), &b, 1, Deadline::after(2s));
  EXPECT_TRUE(!r.ok() || *r == 0);  // closed by the server
  EXPECT_FALSE(dial_tcp("127.0.0.1:" + std::to_string(a->port()), Deadline::after(2s)).ok());
  // A second stop finds nothing left to end and still reports success.
  EXPECT_TRUE(a->stop(Deadline::after(1s)));
}

}  // namespace
}  // namespace core::net
