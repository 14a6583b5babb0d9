// Two real endpoints over loopback TCP: our listener with a test handler
// and our client half.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

#include "core/crypto/hash.h"
#include "support.h"
#include "transport/serve.h"

using namespace transport;
namespace cc = core::crypto;

namespace {

const Ed25519Key kServedClient = ttest::identity(11);
const Ed25519Key kServedServer = ttest::identity(12);

// The test's own operation handler: echoes the op with the caller's key,
// fails on "fail" and answers "big" with more than one cell holds.
core::Result<std::string> test_handler(const Key32& client, const std::string& op) {
  if (op == "fail") return core::fail("the handler refused");
  if (op == "big") return std::string(1023, 'b');
  return "{\"echo\":\"" + op + "\",\"from\":\"" + cc::hex_encode(client).substr(0, 8) + "\"}";
}

class Served : public ::testing::Test {
 protected:
  void start(std::vector<Key32> allow = {}, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto l = listen_tcp("127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.error();
    listener_ = std::move(*l);
    cfg_.identity = kServedServer;
    cfg_.handler = test_handler;
    cfg_.io_timeout = timeout;
    cfg_.log = log_.sink();
    thread_ = std::thread([this, allow] { accept_loop(listener_, allow, cfg_); });
  }
  void TearDown() override {
    listener_.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listener_.port()); }

  struct Conn {
    int fd = -1;
    ~Conn() {
      if (fd >= 0) ::close(fd);
    }
  };

  Listener listener_;
  ServeConfig cfg_;
  ttest::LogCapture log_;
  std::thread thread_;
};

}  // namespace

TEST_F(Served, HandshakeAndCellsBothWays) {
  start();
  Conn c{*dial_tcp(addr(), std::chrono::seconds(5))};
  FdReader r(c.fd);
  FdWriter w(c.fd);
  auto keys = client_handshake(r, w, kServedServer.public_key, kServedClient);
  ASSERT_TRUE(keys.ok()) << keys.error();
  std::string who = cc::hex_encode(kServedClient.public_key).substr(0, 8);
  // Requests numbered 5 and 9: answers still come as 1 and 2.
  std::uint64_t seq = 5;
  for (std::uint64_t want : {1u, 2u}) {
    auto cell = keys->seal(seq, cc::as_bytes("hi" + std::to_string(want)));
    ASSERT_TRUE(write_exact(w, *cell).ok());
    auto answer = read_frame(r);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->kind, kKindCell);
    EXPECT_EQ(answer->seq, want);
    auto text = keys->open(answer->seq, frame(3, answer->seq, {}), answer->payload);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "{\"echo\":\"hi" + std::to_string(want) + "\",\"from\":\"" + who + "\"}");
    seq += 4;
  }
  // send_one_op does the same in one call.
  EXPECT_EQ(*send_one_op(r, w, *keys, 20, cc::as_bytes("x")),
            "{\"echo\":\"x\",\"from\":\"" + who + "\"}");
  ASSERT_TRUE(write_exact(w, frame(kKindEnd, 0, {})).ok());
  // Orderly end: the server closes and logs nothing.
  std::uint8_t b;
  EXPECT_EQ(*r.read_some({&b, 1}), 0u);
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(Served, SessionEndings) {
  start();
  struct Case {
    std::string name;
    std::function<void(Reader&, Writer&, const Secured&)> act;
    std::string log;  // empty: nothing logged
  } cases[] = {
      {"end right after the handshake",
       [](Reader&, Writer& w, const Secured&) { (void)write_exact(w, frame(kKindEnd, 0, {})); }, ""},
      {"a second hello", [](Reader&, Writer& w, const Secured&) {
         (void)write_exact(w, frame(kKindHello, 0, Bytes(1312)));
       },
       "tovu-contact: transport: expected a cell frame"},
      {"handler error", [](Reader&, Writer& w, const Secured& k) {
         (void)write_exact(w, *k.seal(1, cc::as_bytes("fail")));
       },
       "tovu-contact: transport: the handler refused"},
      {"answer too big", [](Reader&, Writer& w, const Secured& k) {
         (void)write_exact(w, *k.seal(1, cc::as_bytes("big")));
       },
       "tovu-contact: transport: op too large for one cell"},
      {"replayed cell", [](Reader& r, Writer& w, const Secured& k) {
         Bytes cell = *k.seal(3, cc::as_bytes("once"));
         (void)write_exact(w, cell);
         (void)read_frame(r);
         (void)write_exact(w, cell);
       },
       "tovu-contact: transport: cell seq 3 is not above the last accepted seq 3"},
      {"tampered cell", [](Reader&, Writer& w, const Secured& k) {
         Bytes cell = *k.seal(1, cc::as_bytes("x"));
         cell[40] ^= 1;
         (void)write_exact(w, cell);
       },
       "tovu-contact: transport: the cell did not authenticate (tampered or wrong key)"},
      {"garbage between operations",
       [](Reader&, Writer& w, const Secured&) { (void)write_exact(w, Bytes(19, 'z')); }, ""},
  };
  for (const auto& c : cases) {
    std::size_t before = log_.lines().size();
    Conn conn{*dial_tcp(addr(), std::chrono::seconds(5))};
    FdReader r(conn.fd);
    FdWriter w(conn.fd);
    auto keys = client_handshake(r, w, kServedServer.public_key, kServedClient);
    ASSERT_TRUE(keys.ok()) << keys.error();
    c.act(r, w, *keys);
    // The server ends the session: our next read sees the end of stream.
    Bytes rest;
    for (;;) {
      std::uint8_t buf[2048];
      auto n = r.read_some(buf);
      if (!n || *n == 0) break;
    }
    if (c.log.empty()) {
      // The connection's worker logs before it returns, and its socket is
      // closed only after: at the end of stream any line is there already.
      EXPECT_EQ(log_.lines().size(), before) << c.name;
    } else {
      EXPECT_TRUE(log_.wait_for(c.log)) << c.name;
    }
  }
}

TEST_F(Served, AllowListRefusesUnlistedClients) {
  Key32 other = ttest::identity(99).public_key;
  start({other});
  Conn c{*dial_tcp(addr(), std::chrono::seconds(5))};
  FdReader r(c.fd);
  FdWriter w(c.fd);
  auto keys = client_handshake(r, w, kServedServer.public_key, kServedClient);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().rfind("reading: ", 0), 0u) << keys.error();  // no reply at all
  EXPECT_TRUE(log_.wait_for("tovu-contact: transport: unlisted client key " +
                            cc::hex_encode(kServedClient.public_key)));
}

TEST_F(Served, PinnedKeyMismatchIsRefused) {
  start();
  Conn c{*dial_tcp(addr(), std::chrono::seconds(5))};
  FdReader r(c.fd);
  FdWriter w(c.fd);
  Key32 pin = ttest::identity(77).public_key;
  auto keys = client_handshake(r, w, pin, kServedClient);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error(), "the server's signing key is " + cc::hex_encode(kServedServer.public_key) +
                              " but this connection pinned " + cc::hex_encode(pin));
}

TEST_F(Served, SilentClientsAreDropped) {
  start({}, std::chrono::milliseconds(300));
  // Silent before the hello: logged with a reading text.
  Conn before{*dial_tcp(addr(), std::chrono::seconds(5))};
  EXPECT_TRUE(log_.wait_for("tovu-contact: transport: reading: timed out"));
  // Silent after the handshake: dropped quietly.
  std::size_t n = log_.lines().size();
  Conn after{*dial_tcp(addr(), std::chrono::seconds(5))};
  FdReader r(after.fd);
  FdWriter w(after.fd);
  ASSERT_TRUE(client_handshake(r, w, kServedServer.public_key, kServedClient).ok());
  std::uint8_t b;
  EXPECT_EQ(*r.read_some({&b, 1}), 0u);
  EXPECT_EQ(log_.lines().size(), n);  // logged before the close, if at all
}

// A client that trickles its hello, each byte well within the idle time,
// is dropped once the first frame's deadline has passed.
TEST_F(Served, AHelloMustComeWholeBeforeItsDeadline) {
  cfg_.first_frame_timeout = std::chrono::milliseconds(300);
  start();
  Conn slow{*dial_tcp(addr(), std::chrono::seconds(5))};
  const auto start_at = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 200 && !closed; ++i) {
    const char b = 'T';
    closed = ::send(slow.fd, &b, 1, MSG_NOSIGNAL) != 1;
    pollfd p{slow.fd, POLLIN, 0};
    closed = closed || ::poll(&p, 1, 50) > 0;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start_at, std::chrono::seconds(5));
  EXPECT_TRUE(log_.wait_for("tovu-contact: transport: reading: "));
}

// Like lines within a period cost one line, and their count follows in
// one more once the period is over.
TEST(Serve, RepeatedLinesAreSummarised) {
  std::vector<std::string> out;
  std::mutex mu;
  auto sink = summarised(
      [&](const std::string& l) {
        std::lock_guard<std::mutex> g(mu);
        out.push_back(l);
      },
      std::chrono::milliseconds(200));
  for (int i = 0; i < 50; ++i) sink("tovu-contact: transport: reading: timed out");
  sink("tovu-contact: transport: expected a cell frame");
  EXPECT_EQ(out, (std::vector<std::string>{"tovu-contact: transport: reading: timed out",
                                           "tovu-contact: transport: expected a cell frame"}));
  // The period passes; the next line brings the count out first.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  sink("tovu-contact: transport: reading: timed out");
  EXPECT_EQ(out, (std::vector<std::string>{
                     "tovu-contact: transport: reading: timed out",
                     "tovu-contact: transport: expected a cell frame",
                     "tovu-contact: transport: reading: timed out (and 49 more like it in 200 ms)",
                     "tovu-contact: transport: reading: timed out",
                 }));
}

TEST(Serve, StartupLineAndBindFailure) {
  ttest::LogCapture log;
  auto taken = listen_tcp("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string addr = "127.0.0.1:" + std::to_string(taken->port());
  ServeConfig cfg;
  cfg.identity = kServedServer;
  cfg.handler = test_handler;
  cfg.log = log.sink();
  auto e = start_direct(addr, {}, cfg);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().rfind("listening on " + addr + ": ", 0), 0u) << e.error();
  EXPECT_NE(e.error().find("in use"), std::string::npos) << e.error();
  EXPECT_FALSE(start_direct("no-port-here", {}, cfg).ok());
  // Started the way main starts it, the failure is one log line.
  start_direct_listener(addr, {}, cfg);
  EXPECT_TRUE(log.wait_for("tovu-contact: transport: listening on " + addr + ": "));

  // The listener thread that main starts: it logs its start-up line with
  // the number of pinned senders, and serves.
  auto probe = listen_tcp("127.0.0.1:0");
  std::string free_addr = "127.0.0.1:" + std::to_string(probe->port());
  *probe = Listener();  // release the port for the listener
  start_direct_listener(free_addr, {kServedClient.public_key, ttest::identity(5).public_key}, cfg);
  EXPECT_TRUE(log.wait_for("tovu-contact: transport listening on " + free_addr +
                           " (2 pinned sender(s))"));
  auto fd = dial_tcp(free_addr, std::chrono::seconds(5));
  ASSERT_TRUE(fd.ok()) << fd.error();
  FdReader r(*fd);
  FdWriter w(*fd);
  auto keys = client_handshake(r, w, kServedServer.public_key, kServedClient);
  ASSERT_TRUE(keys.ok()) << keys.error();
  EXPECT_TRUE(send_one_op(r, w, *keys, 1, cc::as_bytes("p")).ok());
  ::close(*fd);
}

TEST_F(Served, ConcurrentSessionsKeepTheirOwnKeys) {
  start();
  // Two rounds: the second reuses the threads the first left waiting.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> clients;
    std::atomic<int> good{0};
    for (int i = 0; i < 8; ++i) {
      clients.emplace_back([&, i] {
        auto id = ttest::identity(static_cast<std::uint8_t>(40 + i));
        auto fd = dial_tcp(addr(), std::chrono::seconds(5));
        if (!fd) return;
        FdReader r(*fd);
        FdWriter w(*fd);
        auto keys = client_handshake(r, w, kServedServer.public_key, id);
        bool ok = keys.ok();
        std::string who = cc::hex_encode(id.public_key).substr(0, 8);
        for (std::uint64_t s = 1; ok && s <= 3; ++s) {
          auto a = send_one_op(r, w, *keys, s, cc::as_bytes("n" + std::to_string(i)));
          ok = a.ok() && *a == "{\"echo\":\"n" + std::to_string(i) + "\",\"from\":\"" + who + "\"}";
        }
        ok = ok && write_exact(w, frame(kKindEnd, 0, {})).ok();
        ::close(*fd);
        if (ok) ++good;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(good.load(), 8) << "round " << round;
  }
  EXPECT_TRUE(log_.lines().empty());
}
