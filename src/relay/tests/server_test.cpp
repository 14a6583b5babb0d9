// The relay server in process over loopback: time-outs, the listener
// slot's whole frames under concurrency, and an orderly stop.
#include "relay/relay.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support.h"
#include "transport/relay_frame.h"

namespace {

using namespace rtest;
using core::crypto::as_bytes;
using std::chrono::milliseconds;

// A relay on loopback whose log lines are collected for the tests. The log callback holds a
// pointer to this object, so the object must stay in place while the server runs.
struct Server {
  explicit Server(transport::RelayLimits lim = {}, bool with_mailbox = false) {
    transport::RelayConfig cfg;
    // Port 0 lets the system choose a free port, which connect reads back from the server.
    cfg.listen = "127.0.0.1:0";
    cfg.limits = lim;
    cfg.log = [this](const std::string& l) {
      // Log lines can arrive on the server's threads while a test reads them in logged.
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
    };
    // The mailbox lives in the fixture's own directory, so a test can open the same path and put
    // envelopes there.
    if (with_mailbox) cfg.mailbox = std::make_shared<const mailbox::Mailbox>(*mailbox::Mailbox::open(dir.path));
    auto s = transport::RelayServer::start(cfg);
    EXPECT_TRUE(s.ok()) << s.error();
    server = std::move(*s);
  }
  transport::WsConn connect() {
    auto c = transport::ws_connect("127.0.0.1", server->port(), "/relay");
    EXPECT_TRUE(c.ok()) << c.error();
    return std::move(*c);
  }
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last and so destroyed first, while the log lines, their mutex and the directory still
  // exist.
  std::unique_ptr<transport::RelayServer> server;
};

// Payload of a registration: a length byte, the handle, the 32-byte public key and the 64-byte
// signature, which is 100 bytes for "bob". The handle must fit the single length byte.
Bytes registration(const Ed25519Key& k, const std::string& handle) {
  Bytes p{static_cast<std::uint8_t>(handle.size())};
  p.insert(p.end(), handle.begin(), handle.end());
  p.insert(p.end(), k.public_key.begin(), k.public_key.end());
  // The signature covers both the handle and the key, so it ties the two together.
  auto sig = *core::crypto::ed25519_sign(k, as_bytes(transport::registration_statement(handle, k.public_key)));
  p.insert(p.end(), sig.begin(), sig.end());
  return p;
}

// Payload of a request for a circuit: both handles, each behind its length byte, so "amy" to "bob"
// takes 8 bytes.
Bytes bridge(const std::string& from, const std::string& to) {
  Bytes p{static_cast<std::uint8_t>(from.size())};
  p.insert(p.end(), from.begin(), from.end());
  p.push_back(static_cast<std::uint8_t>(to.size()));
  p.insert(p.end(), to.begin(), to.end());
  return p;
}

// The time until the relay ends the connection (a failed read).
milliseconds time_to_close(transport::WsConn& c) {
  auto t0 = std::chrono::steady_clock::now();
  // If the relay never closes, the read still fails after 10 seconds. The callers' 3-second bound
  // then catches it, so the measured time matters and not just the failed read.
  c.reader.timeouts.each = std::chrono::seconds(10);
  // One read only: a frame still queued on the connection would be taken for an answer and fail
  // the check, so callers must have read what they were sent.
  auto f = transport::read_relay_frame(c.reader);
  EXPECT_FALSE(f.ok()) << "got kind " << int(f.ok() ? f->kind : 0);
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Kind 1 registers a listener and is answered by 2. Kind 4 asks for a circuit and is answered by
// 5, whose payload a joining connection sends back as kind 7.
TEST(RelayServer, ConnectionsThatNeverAskAndCircuitsNeverJoinedTimeOut) {
  transport::RelayLimits lim;
  // The limits are 300 ms and the checks allow 3000, which leaves room for a slow machine.
  lim.first_frame = milliseconds(300);
  lim.unjoined = milliseconds(300);
  Server s(lim);
  auto silent = s.connect();
  EXPECT_LT(time_to_close(silent), milliseconds(3000));

  auto bob = key(1);
  auto listener = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(listener.writer, 1, registration(bob, "bob")));
  ASSERT_EQ(transport::read_relay_frame(listener.reader)->kind, 2);
  auto caller = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(caller.writer, 4, bridge("amy", "bob")));
  auto ready = transport::read_relay_frame(caller.reader);
  ASSERT_TRUE(ready.ok());
  ASSERT_EQ(ready->kind, 5);
  EXPECT_LT(time_to_close(caller), milliseconds(3000));
  // The session is gone: a late join finds nothing.
  auto late = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(late.writer, 7, ready->payload));
  EXPECT_LT(time_to_close(late), milliseconds(3000));
  // The log line may come after the connection has closed, so it is awaited for up to 200 steps of
  // 10 ms, about two seconds.
  for (int i = 0; i < 200 && !s.logged("no such session"); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(s.logged("tovu-contact: relay: no such session"));
}

TEST(RelayServer, AnIdleCircuitIsClosed) {
  transport::RelayLimits lim;
  lim.circuit_idle = milliseconds(300);
  Server s(lim);
  auto bob = key(1);
  auto listener = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(listener.writer, 1, registration(bob, "bob")));
  ASSERT_EQ(transport::read_relay_frame(listener.reader)->kind, 2);
  auto caller = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(caller.writer, 4, bridge("amy", "bob")));
  auto ready = *transport::read_relay_frame(caller.reader);
  auto offer = *transport::read_relay_frame(listener.reader);
  ASSERT_EQ(offer.kind, 3);
  auto joiner = s.connect();
  // The payload the caller received names the circuit, so any connection presenting it becomes the
  // other end.
  ASSERT_TRUE(transport::write_relay_frame(joiner.writer, 7, ready.payload));
  // Once joined, the circuit carries plain bytes without relay frames. The four bytes arriving
  // show that it works before it falls idle.
  ASSERT_TRUE(caller.writer.write_all(as_bytes("ping")));
  auto got = transport::read_exact(joiner.reader, 4);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_LT(time_to_close(joiner), milliseconds(3000));
  EXPECT_LT(time_to_close(caller), milliseconds(3000));
}

// Hand-over and circuit offers reach one listener from many threads at
// once; every frame it reads must be whole and well formed.
TEST(RelayServer, OffersAndDeliveriesNeverInterleave) {
  Server s({}, /*with_mailbox=*/true);
  auto box = *mailbox::Mailbox::open(s.dir.path);
  constexpr int kEnvelopes = 40, kCallers = 24;
  // Stored before bob registers, so the hand-over has all 40 to deliver while the callers' offers
  // come in.
  for (int i = 0; i < kEnvelopes; ++i) ASSERT_TRUE(box.store("s" + std::to_string(i), "bob", Bytes(900, 7), 0).ok());
  auto bob = key(1);
  auto listener = s.connect();
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  std::vector<transport::WsConn> conns;
  // All connections are in the vector before a thread takes a reference into it, since growing the
  // vector would move them.
  for (int i = 0; i < kCallers; ++i) conns.push_back(s.connect());
  ASSERT_TRUE(transport::write_relay_frame(listener.writer, 1, registration(bob, "bob")));
  ASSERT_EQ(transport::read_relay_frame(listener.reader)->kind, 2);
  for (int i = 0; i < kCallers; ++i) {
    // The index is captured by value because the loop goes on changing it; the rest is shared by
    // reference.
    callers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      (void)transport::write_relay_frame(conns[i].writer, 4, bridge("caller" + std::to_string(i), "bob"));
      (void)transport::read_relay_frame(conns[i].reader);
    });
  }
  // Releases the waiting callers together, to make offers and deliveries compete for the listener.
  go = true;
  int offers = 0, deliveries = 0;
  // The two kinds may arrive in any order, so the loop ends only when both counts are reached.
  while (offers < kCallers || deliveries < kEnvelopes) {
    auto f = transport::read_relay_frame(listener.reader);
    ASSERT_TRUE(f.ok()) << f.error() << " after " << offers << " offers and " << deliveries << " deliveries";
    if (f->kind == 3) {
      // An offer holds a length byte, the caller's handle and four more bytes. For "caller7" n is
      // 7 and the payload 12 bytes; bytes of another frame mixed in would break this sum.
      std::size_t n = f->payload[0];
      ASSERT_EQ(f->payload.size(), n + 5);
      EXPECT_EQ(text(Bytes(f->payload.begin() + 1, f->payload.begin() + 1 + n)).rfind("caller", 0), 0u);
      ++offers;
    } else {
      ASSERT_EQ(f->kind, 11);
      auto j = core::parse_json(text(f->payload));
      ASSERT_TRUE(j.ok()) << j.error();
      // 900 bytes in base64 make 900 / 3 * 4 = 1200 characters, with no padding.
      EXPECT_EQ((*j)["env"].get<std::string>().size(), 1200u);
      ++deliveries;
    }
  }
  for (auto& t : callers) t.join();
}

// Registered connections count against the cap and are never evicted
// for a newcomer; a slot freed by a close is served again.
TEST(RelayServer, ConnectionsBeyondTheCapAreRefusedUntilOneCloses) {
  transport::RelayLimits lim;
  lim.max_connections = 2;
  Server s(lim);
  // True only when the relay answers the registration within five seconds; a failed write or a
  // closed connection gives false.
  auto registered = [&](transport::WsConn& c, int seed, const std::string& handle) {
    if (!transport::write_relay_frame(c.writer, 1, registration(key(seed), handle))) return false;
    c.reader.timeouts.each = std::chrono::seconds(5);
    auto f = transport::read_relay_frame(c.reader);
    return f.ok() && f->kind == 2;
  };
  // Held in optionals so that amy's connection can be closed by a reset in the middle of the test.
  std::optional<transport::WsConn> amy = s.connect(), bob = s.connect();
  ASSERT_TRUE(registered(*amy, 1, "amy"));
  ASSERT_TRUE(registered(*bob, 2, "bob"));

  auto third = transport::ws_connect("127.0.0.1", s.server->port(), "/relay");
  // The refusal may show at the handshake or afterwards, so a connection that opens must still
  // fail to register.
  if (third.ok()) {
    EXPECT_FALSE(registered(*third, 3, "cat")) << "a third connection was served past a cap of 2";
  }

  // Once amy's slot is free, a newcomer is served, and bob, registered
  // all along, still gets its offer.
  amy.reset();
  bool served = false;
  // The relay notices a close in its own time, so newcomers try again for up to ten seconds, with
  // 50 ms between tries.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !served && std::chrono::steady_clock::now() < until;) {
    auto next = transport::ws_connect("127.0.0.1", s.server->port(), "/relay");
    // Asking for a circuit to bob tests two things at once: the newcomer is served, and bob is
    // still registered.
    if (next.ok() && transport::write_relay_frame(next->writer, 4, bridge("dan", "bob"))) {
      next->reader.timeouts.each = std::chrono::seconds(5);
      auto ready = transport::read_relay_frame(next->reader);
      served = ready.ok() && ready->kind == 5;
    }
    if (!served) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(served) << "the slot of a closed connection was never served again";
  bob->reader.timeouts.each = std::chrono::seconds(5);
  auto offer = transport::read_relay_frame(bob->reader);
  ASSERT_TRUE(offer.ok()) << "the registered connection was dropped for the newcomer";
  EXPECT_EQ(offer->kind, 3);
}

TEST(RelayServer, StopEndsEveryConnectionAndJoins) {
  Server s;
  auto bob = key(1);
  auto listener = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(listener.writer, 1, registration(bob, "bob")));
  ASSERT_EQ(transport::read_relay_frame(listener.reader)->kind, 2);
  auto caller = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(caller.writer, 4, bridge("amy", "bob")));
  ASSERT_EQ(transport::read_relay_frame(caller.reader)->kind, 5);
  // The offer is read here so that time_to_close below meets the end of the connection and not
  // this frame.
  ASSERT_EQ(transport::read_relay_frame(listener.reader)->kind, 3);
  // A connection that has sent nothing must not hold up the stop either.
  auto idle = s.connect();
  EXPECT_TRUE(s.server->stop(core::net::Deadline::after(std::chrono::seconds(5))));
  EXPECT_LT(time_to_close(listener), milliseconds(3000));
  EXPECT_LT(time_to_close(caller), milliseconds(3000));
}

// Times are passed in, so the test needs no waiting. A new address has 120 charges, and the next
// at the same instant fails. At two a second, 400 ms give back 0.8, too little for one, and 500 ms
// give exactly 1. The failed tries in between cost nothing.
TEST(RateTable, RefillsTwoASecondAndForgetsFullBuckets) {
  transport::RelayTables t;
  auto t0 = transport::Clock::now();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(transport::charge_rate(t, "10.0.0.1", t0));
  EXPECT_FALSE(transport::charge_rate(t, "10.0.0.1", t0));
  EXPECT_FALSE(transport::charge_rate(t, "10.0.0.1", t0 + milliseconds(400)));
  EXPECT_TRUE(transport::charge_rate(t, "10.0.0.1", t0 + milliseconds(500)));
  // Each address has its own bucket, so the empty one next to it does not matter.
  EXPECT_TRUE(transport::charge_rate(t, "10.0.0.2", t0));
  // A minute later both buckets are full again and the table forgets them.
  EXPECT_TRUE(transport::charge_rate(t, "10.0.0.3", t0 + std::chrono::seconds(120)));
  // Only the address just charged is left. An empty bucket needs 60 seconds to refill, half of the
  // time that has passed.
  EXPECT_EQ(t.rate_table.size(), 1u);
}

}  // namespace
