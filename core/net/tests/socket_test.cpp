/*
 * Exercises the socket functions over real loopback connections: partial reads, total deadlines,
 * name lookup, and the text and kind of each failure. connected supplies a joined client and
 * server for the tests that move bytes. The errno table is checked twice, first by passing numbers
 * to failure and then by provoking the failures for real, so a wrong mapping and a wrong errno
 * show up separately.
 */
#include "core/net/socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <thread>

namespace core::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  UniqueFd listener, client, server;
};

// Builds both ends on one thread. Dialling before accepting works because the kernel finishes the
// handshake and queues the connection on the listener. The checks are EXPECT, since ASSERT cannot
// be used in a function that returns a value.
Pair connected() {
  Pair p;
  auto l = listen_tcp("127.0.0.1:0");
  EXPECT_TRUE(l.ok()) << l.error();
  p.listener = std::move(l.value());
  auto c = dial_tcp("127.0.0.1:" + std::to_string(local_port(p.listener.get())), Deadline::after(5s));
  EXPECT_TRUE(c.ok()) << c.error();
  p.client = std::move(c.value());
  auto s = accept_tcp(p.listener.get(), Deadline::after(5s));
  EXPECT_TRUE(s.ok()) << s.error();
  p.server = std::move(s.value());
  return p;
}

TEST(Socket, ReadExactAcrossWritesAndEarlyEnd) {
  Pair p = connected();
  // The five bytes may arrive in one piece or two; read_exact must hide the difference. The
  // shutdown comes after them in the stream, so it cannot cut them short.
  std::thread w([&] {
    ASSERT_TRUE(write_all(p.client.get(), "hel", Deadline::after(5s)).ok());
    ASSERT_TRUE(write_all(p.client.get(), "lo", Deadline::after(5s)).ok());
    ::shutdown(p.client.get(), SHUT_WR);
  });
  char buf[5];
  ASSERT_TRUE(read_exact(p.server.get(), buf, 5, Deadline::after(5s)).ok());
  EXPECT_EQ(std::string(buf, 5), "hello");
  w.join();
  // All five bytes are consumed, so this read meets the end of the stream at once and fails
  // without using up its 5 seconds.
  auto more = read_exact(p.server.get(), buf, 1, Deadline::after(5s));
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error(), "the connection closed early");
}

// A peer that trickles bytes cannot stretch a deadline: it is total.
TEST(Socket, DeadlineIsTotalNotIdle) {
  Pair p = connected();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    // At one byte every 50 ms, about 6 of the 1000 bytes arrive within 300 ms. A timeout that
    // restarted on each byte would keep the read going for some 50 seconds.
    while (!done) {
      (void)write_all(p.client.get(), "x", Deadline::after(1s));
      std::this_thread::sleep_for(50ms);
    }
  });
  auto start = Deadline::Clock::now();
  char buf[1000];
  auto r = read_exact(p.server.get(), buf, sizeof buf, Deadline::after(300ms));
  auto took = Deadline::Clock::now() - start;
  // The thread is stopped and joined before any ASSERT, because returning with it still joinable
  // would terminate the program.
  done = true;
  trickle.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "timed out");
  EXPECT_LT(took, 2s);
}

TEST(Socket, FailuresCarryTheReason) {
  // A port nobody listens on: refused.
  auto l = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string addr = "127.0.0.1:" + std::to_string(local_port(l->get()));
  // Closing the listener leaves a port number that was just valid but now has nobody behind it.
  l.value().reset();
  auto refused = dial_tcp(addr, Deadline::after(5s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Connection refused");
  // There is no port in the text, so this fails while parsing and no lookup or connection is
  // tried.
  EXPECT_FALSE(dial_tcp("nonsense", Deadline::after(1s)).ok());
  auto taken = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  // The first listener is still open, and SO_REUSEADDR does not let a second one share its port on
  // Linux.
  auto again = listen_tcp("127.0.0.1:" + std::to_string(local_port(taken->get())));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Address already in use");
  auto none = accept_tcp(taken->get(), Deadline::after(50ms));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "timed out");
}

// The kind a caller branches on, for each errno a socket call may end with.
TEST(Socket, ErrnoKinds) {
  struct Case {
    int err;
    core::ErrorKind kind;
  } cases[] = {
      {EAGAIN, core::ErrorKind::timeout},       {EWOULDBLOCK, core::ErrorKind::timeout},
      {ETIMEDOUT, core::ErrorKind::timeout},    {ECONNREFUSED, core::ErrorKind::refused},
      {EHOSTUNREACH, core::ErrorKind::refused}, {ENETUNREACH, core::ErrorKind::refused},
      {ECONNRESET, core::ErrorKind::closed},    {ECONNABORTED, core::ErrorKind::closed},
      {EPIPE, core::ErrorKind::closed},         {ENOTCONN, core::ErrorKind::closed},
      {ESHUTDOWN, core::ErrorKind::closed},     {EACCES, core::ErrorKind::denied},
      {EPERM, core::ErrorKind::denied},         {EADDRINUSE, core::ErrorKind::busy},
      {EMFILE, core::ErrorKind::io},            {EBADF, core::ErrorKind::io},
      {EIO, core::ErrorKind::io},
  };
  // EMFILE, EBADF and EIO have no case of their own and check the default, io.
  for (const auto& c : cases) {
    core::Error e = failure(c.err);
    EXPECT_EQ(e.kind, c.kind) << c.err << " " << e.text;
    EXPECT_EQ(e.text, reason(c.err));
  }
}

// A peer that resets the connection (linger 0, then close) instead of
// ending it; returns once the reset reached `fd`.
void reset_by_peer(UniqueFd& peer, int fd) {
  // Linger switched on with a time of zero makes close send a reset in place of the normal end of
  // stream.
  linger l{1, 0};
  ASSERT_EQ(::setsockopt(peer.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l), 0);
  peer.reset();
  pollfd p{fd, POLLIN, 0};
  // Waiting here keeps the caller's next read or write from running ahead of the reset. poll
  // reports the pending error without consuming it, so that next call still gets it.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
}

// Each failure made with real loopback sockets carries the kind that the
// errno table promises.
TEST(Socket, RealFailuresCarryTheirKind) {
  struct Case {
    const char* what;
    std::function<core::Error()> make;
    core::ErrorKind kind;
  };
  // Turns any result into an error value so that the rows can share one function type; an
  // unexpected success becomes an error that says so.
  auto error_of = [](auto&& r) -> core::Error {
    if (r.ok()) return core::fail("it did not fail");
    return r.take_error();
  };
  const Case cases[] = {
      {"a dial to a closed port",
       [&] {
         auto l = listen_tcp("127.0.0.1:0");
         if (!l.ok()) return l.take_error();
         const std::string addr = "127.0.0.1:" + std::to_string(local_port(l->get()));
         l.value().reset();
         return error_of(dial_tcp(addr, Deadline::after(5s)));
       },
       core::ErrorKind::refused},
      {"a dial to a name that does not resolve",
       [&] { return error_of(dial_tcp("no-such-host.invalid:80", Deadline::after(5s))); }, core::ErrorKind::not_found},
      {"a listen on a port in use",
       [&] {
         auto taken = listen_tcp("127.0.0.1:0");
         if (!taken.ok()) return taken.take_error();
         // taken lives until the second listen has returned, which keeps the port in use.
         return error_of(listen_tcp("127.0.0.1:" + std::to_string(local_port(taken->get()))));
       },
       core::ErrorKind::busy},
      {"an accept with nobody dialling",
       [&] {
         auto l = listen_tcp("127.0.0.1:0");
         if (!l.ok()) return l.take_error();
         return error_of(accept_tcp(l->get(), Deadline::after(50ms)));
       },
       core::ErrorKind::timeout},
      {"a read from a silent peer",
       [&] {
         Pair p = connected();
         char c;
         // The client stays open inside p but sends nothing, so only the deadline can end the
         // read.
         return error_of(read_some(p.server.get(), &c, 1, Deadline::after(50ms)));
       },
       core::ErrorKind::timeout},
      {"a whole read past the peer's end",
       [&] {
         Pair p = connected();
         ::shutdown(p.client.get(), SHUT_WR);
         char c;
         // Needs read_exact: read_some reports the peer's end as a successful read of 0 bytes, not
         // as an error.
         return error_of(read_exact(p.server.get(), &c, 1, Deadline::after(5s)));
       },
       core::ErrorKind::closed},
      {"a read after the peer reset",
       [&] {
         Pair p = connected();
         reset_by_peer(p.client, p.server.get());
         char c;
         return error_of(read_some(p.server.get(), &c, 1, Deadline::after(5s)));
       },
       core::ErrorKind::closed},
      {"a write after the peer reset",
       [&] {
         Pair p = connected();
         reset_by_peer(p.client, p.server.get());
         // The write may end with ECONNRESET or EPIPE; both map to closed.
         return error_of(write_all(p.server.get(), "x", Deadline::after(5s)));
       },
       core::ErrorKind::closed},
  };
  for (const auto& c : cases) {
    core::Error e = c.make();
    EXPECT_EQ(e.kind, c.kind) << c.what << ": " << e.text;
  }
}

TEST(Socket, ResolveGivesNumericAddressesOrNotFound) {
  auto local = resolve_ips("localhost");
  ASSERT_TRUE(local.ok()) << local.error();
  // A machine may map localhost to IPv4, IPv6 or both, so each address is checked and not their
  // number.
  for (const auto& ip : *local) EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
  auto literal = resolve_ips("192.0.2.7");
  ASSERT_TRUE(literal.ok());
  // A numeric host comes back as itself, and only once.
  EXPECT_EQ(*literal, std::vector<std::string>{"192.0.2.7"});
  // The .invalid domain is reserved and never resolves, so this does not depend on the network.
  auto none = resolve_ips("no-such-host.invalid");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.kind(), core::ErrorKind::not_found);
}

TEST(Socket, NamesAndIpv6Listen) {
  auto l = listen_tcp("localhost:0");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_NE(local_port(l->get()), 0);
  auto v6 = listen_tcp("[::1]:0");
  // A host without an IPv6 loopback skips the rest; the checks on localhost have already run by
  // then.
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error();
  EXPECT_EQ(local_ip(v6->get()), "::1");
  auto c = dial_tcp("[::1]:" + std::to_string(local_port(v6->get())), Deadline::after(5s));
  EXPECT_TRUE(c.ok()) << c.error();
}

}  // namespace
}  // namespace core::net
