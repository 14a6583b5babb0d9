#include "core/net/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

namespace core::net {
namespace {

using namespace std::chrono_literals;

struct Pair {
  UniqueFd listener, client, server;
};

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
  std::thread w([&] {
    ASSERT_TRUE(write_all(p.client.get(), "hel", Deadline::after(5s)).ok());
    ASSERT_TRUE(write_all(p.client.get(), "lo", Deadline::after(5s)).ok());
    ::shutdown(p.client.get(), SHUT_WR);
  });
  char buf[5];
  ASSERT_TRUE(read_exact(p.server.get(), buf, 5, Deadline::after(5s)).ok());
  EXPECT_EQ(std::string(buf, 5), "hello");
  w.join();
  auto more = read_exact(p.server.get(), buf, 1, Deadline::after(5s));
  ASSERT_FALSE(more.ok());
  EXPECT_EQ(more.error(), "the connection closed early");
}

// A peer that trickles bytes cannot stretch a deadline: it is total.
TEST(Socket, DeadlineIsTotalNotIdle) {
  Pair p = connected();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done) {
      (void)write_all(p.client.get(), "x", Deadline::after(1s));
      std::this_thread::sleep_for(50ms);
    }
  });
  auto start = Deadline::Clock::now();
  char buf[1000];
  auto r = read_exact(p.server.get(), buf, sizeof buf, Deadline::after(300ms));
  auto took = Deadline::Clock::now() - start;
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
  l.value().reset();
  auto refused = dial_tcp(addr, Deadline::after(5s));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Connection refused");
  EXPECT_FALSE(dial_tcp("nonsense", Deadline::after(1s)).ok());
  auto taken = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  auto again = listen_tcp("127.0.0.1:" + std::to_string(local_port(taken->get())));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Address already in use");
  auto none = accept_tcp(taken->get(), Deadline::after(50ms));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "timed out");
}

TEST(Socket, ResolveGivesNumericAddressesOrNotFound) {
  auto local = resolve_ips("localhost");
  ASSERT_TRUE(local.ok()) << local.error();
  for (const auto& ip : *local) EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
  auto literal = resolve_ips("192.0.2.7");
  ASSERT_TRUE(literal.ok());
  EXPECT_EQ(*literal, std::vector<std::string>{"192.0.2.7"});
  auto none = resolve_ips("no-such-host.invalid");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.kind(), core::ErrorKind::not_found);
}

TEST(Socket, NamesAndIpv6Listen) {
  auto l = listen_tcp("localhost:0");
  ASSERT_TRUE(l.ok()) << l.error();
  EXPECT_NE(local_port(l->get()), 0);
  auto v6 = listen_tcp("[::1]:0");
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error();
  EXPECT_EQ(local_ip(v6->get()), "::1");
  auto c = dial_tcp("[::1]:" + std::to_string(local_port(v6->get())), Deadline::after(5s));
  EXPECT_TRUE(c.ok()) << c.error();
}

}  // namespace
}  // namespace core::net
