// The relay server in process over loopback: time-outs, the listener
// slot's whole frames under concurrency, and an orderly stop.
#include "relay_server/relay.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support.h"
#include "testsupport/wait.h"
#include "transport/relay_frame.h"

namespace {

using namespace rtest;
using core::crypto::as_bytes;
using std::chrono::milliseconds;

// Runs one relay in process on loopback, with its log lines captured for the tests to search. The
// log callback captures this, so the object has to stay where it was built; the tests keep it as a
// local.
struct Server {
  explicit Server(transport::RelayServerLimits lim = {}, bool with_mailbox = false) {
    transport::RelayServerConfig cfg;
    // Port 0 lets the system pick a free port, so tests can run side by side; connect() asks the
    // server which one it got.
    cfg.listen = "127.0.0.1:0";
    cfg.limits = lim;
    // The server logs from its own threads while a test searches the lines, so both sides take mu.
    cfg.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
    };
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
  // Matches a substring of any line logged so far. A line may arrive a little after the event the
  // client sees, so tests poll this instead of asking once.
  bool logged(const std::string& text) {
    std::lock_guard<std::mutex> g(mu);
    for (auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  // Declared last so that it is destroyed first: the log callback uses mu and lines, and the
  // mailbox lies in dir, so all three must outlive the server.
  std::unique_ptr<transport::RelayServer> server;
};

// Builds the kind 1 payload: one length byte, the handle, the public key, then a signature over
// the statement of both. For "bob" that is 1 + 3 + 32 + 64 = 100 bytes. The length is a single
// byte, so a handle can have at most 255 characters.
Bytes registration(const Ed25519Key& k, const std::string& handle) {
  Bytes p{static_cast<std::uint8_t>(handle.size())};
  p.insert(p.end(), handle.begin(), handle.end());
  p.insert(p.end(), k.public_key.begin(), k.public_key.end());
  auto sig = *core::crypto::ed25519_sign(k, as_bytes(transport::registration_statement(handle, k.public_key)));
  p.insert(p.end(), sig.begin(), sig.end());
  return p;
}

// The whole registration: kind 1, kind 2, the challenge signed, kind 31.
// False at the first step that does not come.
bool register_proven(transport::WsConn& c, const Ed25519Key& k, const std::string& handle) {
  if (!transport::write_relay_frame(c.writer, 1, registration(k, handle))) return false;
  // This stays set on the connection's reader after the return, so the caller's later reads have
  // the same limit unless they change it.
  c.reader.timeouts.each = std::chrono::seconds(10);
  auto registered = transport::read_relay_frame(c.reader);
  if (!registered || registered->kind != 2) return false;
  auto challenge = transport::read_relay_frame(c.reader);
  if (!challenge || challenge->kind != 29 || challenge->payload.size() != 32) return false;
  // The signed statement covers the handle, the key and this connection's challenge, which ties
  // the proof to one connection. Signing the registration statement again would not do.
  auto sig = *core::crypto::ed25519_sign(
      k, as_bytes(transport::registration_proof_statement(handle, k.public_key, challenge->payload)));
  if (!transport::write_relay_frame(c.writer, 30, Bytes(sig.begin(), sig.end()))) return false;
  auto proven = transport::read_relay_frame(c.reader);
  return proven && proven->kind == 31;
}

// Builds the kind 4 payload: caller and target, each behind a length byte. "amy" to "bob" becomes
// 3, amy, 3, bob, which is 8 bytes.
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
  // A read that times out also counts as failed, so the EXPECT below cannot tell a closed
  // connection from a silent one. The elapsed time does: 10 seconds is far past the 3000 ms the
  // callers accept.
  c.reader.timeouts.each = std::chrono::seconds(10);
  auto f = transport::read_relay_frame(c.reader);
  EXPECT_FALSE(f.ok()) << "got kind " << int(f.ok() ? f->kind : 0);
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0);
}

// Sets two limits to 300 ms and checks each by its effect: a connection that sends nothing is
// closed, and so is a caller whose circuit nobody joins. The 3000 ms bound leaves room for a slow
// machine.
TEST(RelayServer, ConnectionsThatNeverAskAndCircuitsNeverJoinedTimeOut) {
  transport::RelayServerLimits lim;
  lim.first_frame = milliseconds(300);
  lim.unjoined = milliseconds(300);
  Server s(lim);
  auto silent = s.connect();
  EXPECT_LT(time_to_close(silent), milliseconds(3000));

  auto bob = key(1);
  auto listener = s.connect();
  ASSERT_TRUE(register_proven(listener, bob, "bob"));
  auto caller = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(caller.writer, 4, bridge("amy", "bob")));
  // The kind 5 answer carries the payload that names the session; a kind 7 frame sends it back
  // unchanged to join.
  auto ready = transport::read_relay_frame(caller.reader);
  ASSERT_TRUE(ready.ok());
  ASSERT_EQ(ready->kind, 5);
  EXPECT_LT(time_to_close(caller), milliseconds(3000));
  // The session is gone: a late join finds nothing.
  auto late = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(late.writer, 7, ready->payload));
  EXPECT_LT(time_to_close(late), milliseconds(3000));
  // The log line is written on a server thread, so wait up to 200 times 10 ms, 2 seconds, for it
  // to appear.
  for (int i = 0; i < 200 && !s.logged("no such session"); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(s.logged("tovu-contact: relay: no such session"));
}

// Everything a listener sent on one connection, sent again on another:
// the relay answers kind 2 and its challenge, then closes; no envelope is
// handed over, none is deleted, and the live holder keeps its offers.
TEST(RelayServer, ARecordedRegistrationWithItsProofIsWorthNothing) {
  Server s({}, /*with_mailbox=*/true);
  const auto& box = *s.server->tables().mailbox;
  for (const char* from : {"amy", "cat"}) ASSERT_TRUE(box.store(from, "bob", Bytes(100, 7), 0).ok());
  auto bob = key(1);
  const Bytes recorded_registration = registration(bob, "bob");
  Bytes recorded_proof;
  std::vector<std::string> ids;
  // Reads up to two kind 11 frames and returns their ids. It stops early at a failed read or
  // another kind, and that other frame is then consumed, so a short result means the stream has
  // moved on.
  auto deliveries = [&](transport::WsConn& c) {
    std::vector<std::string> got;
    for (int i = 0; i < 2; ++i) {
      auto f = transport::read_relay_frame(c.reader);
      if (!f || f->kind != 11) break;
      got.push_back((*core::parse_json(text(f->payload)))["id"].get<std::string>());
    }
    return got;
  };
  {
    auto first = s.connect();
    ASSERT_TRUE(transport::write_relay_frame(first.writer, 1, recorded_registration));
    ASSERT_EQ(transport::read_relay_frame(first.reader)->kind, 2);
    auto challenge = *transport::read_relay_frame(first.reader);
    ASSERT_EQ(challenge.kind, 29);
    auto sig = *core::crypto::ed25519_sign(
        bob, as_bytes(transport::registration_proof_statement("bob", bob.public_key, challenge.payload)));
    // This proof is valid, but only for the challenge the first connection was given.
    recorded_proof.assign(sig.begin(), sig.end());
    ASSERT_TRUE(transport::write_relay_frame(first.writer, 30, recorded_proof));
    ASSERT_EQ(transport::read_relay_frame(first.reader)->kind, 31);
    // The ids are kept for the replay. No kind 12 frame is sent here, so both envelopes stay
    // pending when this connection closes at the end of the block.
    ids = deliveries(first);
    ASSERT_EQ(ids.size(), 2u);
  }
  // Sends everything at once without waiting for answers, with the kind 12 frames ahead of the
  // proof, then collects the kinds of all frames until a read fails.
  auto replay = [&] {
    auto c = s.connect();
    EXPECT_TRUE(transport::write_relay_frame(c.writer, 1, recorded_registration));
    for (const auto& id : ids)
      EXPECT_TRUE(transport::write_relay_frame(c.writer, 12, as_bytes(nlohmann::json{{"id", id}}.dump())));
    EXPECT_TRUE(transport::write_relay_frame(c.writer, 30, recorded_proof));
    std::vector<int> kinds;
    c.reader.timeouts.each = std::chrono::seconds(10);
    for (auto f = transport::read_relay_frame(c.reader); f; f = transport::read_relay_frame(c.reader))
      kinds.push_back(f->kind);
    return kinds;
  };
  // Kind 2 and the challenge are all it gets: no 31, so the old proof failed against the new
  // challenge, and no 11, so no mail.
  EXPECT_EQ(replay(), (std::vector<int>{2, 29}));
  // Both envelopes are still there although the replay named both ids in kind 12 frames before its
  // proof.
  EXPECT_EQ(box.pending_for("bob").size(), 2u);

  auto live = s.connect();
  ASSERT_TRUE(register_proven(live, bob, "bob"));
  // The real holder is handed both envelopes again. This also empties its stream, so the next
  // frame it reads below has to be the offer.
  EXPECT_EQ(deliveries(live).size(), 2u);
  // The same replay now runs beside a live registration, and must not take the handle's slot from
  // it.
  EXPECT_EQ(replay(), (std::vector<int>{2, 29}));
  for (int i = 0; i < 200 && !s.logged("the registration proof does not verify"); ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(s.logged("tovu-contact: relay: the registration proof does not verify"));
  auto caller = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(caller.writer, 4, bridge("amy", "bob")));
  ASSERT_EQ(transport::read_relay_frame(caller.reader)->kind, 5);
  live.reader.timeouts.each = std::chrono::seconds(10);
  auto offer = transport::read_relay_frame(live.reader);
  ASSERT_TRUE(offer.ok()) << offer.error();
  EXPECT_EQ(offer->kind, 3);
}

// A client of the older form registers and hears kind 2, then nothing it
// must answer: it holds no slot (callers are told the handle is away, so
// they leave mail) and is handed no mail.
TEST(RelayServer, AnOldFormRegistrationHoldsNoSlotAndGetsNoMail) {
  Server s({}, /*with_mailbox=*/true);
  ASSERT_TRUE(s.server->tables().mailbox->store("amy", "bob", Bytes(10, 7), 0).ok());
  auto old = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(old.writer, 1, registration(key(1), "bob")));
  ASSERT_EQ(transport::read_relay_frame(old.reader)->kind, 2);
  // Reads the challenge but leaves it unanswered, which keeps the registration unproven while the
  // caller asks for bob.
  ASSERT_EQ(transport::read_relay_frame(old.reader)->kind, 29);
  auto caller = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(caller.writer, 4, bridge("amy", "bob")));
  auto answer = transport::read_relay_frame(caller.reader);
  ASSERT_TRUE(answer.ok()) << answer.error();
  // Kind 8 instead of 5: an unproven registration does not make the handle reachable.
  EXPECT_EQ(answer->kind, 8);
  EXPECT_EQ(text(answer->payload), R"({"mail":true})");
  // Nothing was handed over before the connection ends (a bad proof ends
  // it; everything the relay sent before is read first).
  ASSERT_TRUE(transport::write_relay_frame(old.writer, 30, Bytes(64, 0)));
  old.reader.timeouts.each = std::chrono::seconds(10);
  auto after = transport::read_relay_frame(old.reader);
  EXPECT_FALSE(after.ok()) << "got kind " << int(after->kind);
  // The one envelope stored at the start is still pending, so the unproven connection did not use
  // it up.
  EXPECT_EQ(s.server->tables().mailbox->pending_for("bob").size(), 1u);
}

TEST(RelayServer, AnIdleCircuitIsClosed) {
  transport::RelayServerLimits lim;
  lim.circuit_idle = milliseconds(300);
  Server s(lim);
  auto bob = key(1);
  auto listener = s.connect();
  ASSERT_TRUE(register_proven(listener, bob, "bob"));
  auto caller = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(caller.writer, 4, bridge("amy", "bob")));
  auto ready = *transport::read_relay_frame(caller.reader);
  // The offer has to be read off the listener, but the join below uses the caller's kind 5
  // payload, so the listener itself need not open the second connection.
  auto offer = *transport::read_relay_frame(listener.reader);
  ASSERT_EQ(offer.kind, 3);
  auto joiner = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(joiner.writer, 7, ready.payload));
  // Once joined, the circuit carries plain bytes, not relay frames, hence write_all and
  // read_exact. Receiving the 4 bytes proves the circuit was up before the idle time is measured.
  ASSERT_TRUE(caller.writer.write_all(as_bytes("ping")));
  auto got = transport::read_exact(joiner.reader, 4);
  ASSERT_TRUE(got.ok()) << got.error();
  // Nobody sends after the ping, so the 300 ms idle limit ends both sides. The caller is timed
  // second and may already be closed by then, which only makes its time shorter.
  EXPECT_LT(time_to_close(joiner), milliseconds(3000));
  EXPECT_LT(time_to_close(caller), milliseconds(3000));
}

// Hand-over and circuit offers reach one listener from many threads at
// once; every frame it reads must be whole and well formed.
TEST(RelayServer, OffersAndDeliveriesNeverInterleave) {
  Server s({}, /*with_mailbox=*/true);
  const auto& box = *s.server->tables().mailbox;
  constexpr int kEnvelopes = 40, kCallers = 24;
  // Each envelope has its own sender, s0 to s39, and all are stored before bob registers, so the
  // hand-over has a backlog to work through while the offers arrive.
  for (int i = 0; i < kEnvelopes; ++i) ASSERT_TRUE(box.store("s" + std::to_string(i), "bob", Bytes(900, 7), 0).ok());
  auto bob = key(1);
  auto listener = s.connect();
  std::atomic<bool> go{false};
  std::vector<std::thread> callers;
  std::vector<transport::WsConn> conns;
  // All callers connect before the listener registers, so connection set-up does not spread the
  // offers out and they overlap the deliveries.
  for (int i = 0; i < kCallers; ++i) conns.push_back(s.connect());
  ASSERT_TRUE(register_proven(listener, bob, "bob"));
  for (int i = 0; i < kCallers; ++i) {
    // Each thread touches only its own conns[i], and the vector no longer grows once threads
    // exist, so the connections need no lock.
    callers.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      (void)transport::write_relay_frame(conns[i].writer, 4, bridge("caller" + std::to_string(i), "bob"));
      (void)transport::read_relay_frame(conns[i].reader);
    });
  }
  go = true;
  int offers = 0, deliveries = 0;
  // Offers and deliveries may come in any order, so the loop only counts each kind until all 24
  // and 40 are in. Bytes mixed between two frames would show up as a failed read, a wrong kind or
  // a wrong size.
  while (offers < kCallers || deliveries < kEnvelopes) {
    auto f = transport::read_relay_frame(listener.reader);
    ASSERT_TRUE(f.ok()) << f.error() << " after " << offers << " offers and " << deliveries << " deliveries";
    if (f->kind == 3) {
      std::size_t n = f->payload[0];
      // An offer is a length byte, the caller's name and 4 more bytes, so "caller7" with n = 7
      // gives 12 bytes in all.
      ASSERT_EQ(f->payload.size(), n + 5);
      EXPECT_EQ(text(Bytes(f->payload.begin() + 1, f->payload.begin() + 1 + n)).rfind("caller", 0), 0u);
      ++offers;
    } else {
      ASSERT_EQ(f->kind, 11);
      auto j = core::parse_json(text(f->payload));
      ASSERT_TRUE(j.ok()) << j.error();
      // Base64 turns every 3 bytes into 4 characters, so the 900 stored bytes come back as 1200
      // with no padding.
      EXPECT_EQ((*j)["env"].get<std::string>().size(), 1200u);
      ++deliveries;
    }
  }
  for (auto& t : callers) t.join();
}

// Registered connections count against the cap and are never evicted
// for a newcomer; a slot freed by a close is served again.
TEST(RelayServer, ConnectionsBeyondTheCapAreRefusedUntilOneCloses) {
  transport::RelayServerLimits lim;
  lim.max_connections = 2;
  Server s(lim);
  auto registered = [&](transport::WsConn& c, int seed, const std::string& handle) {
    return register_proven(c, key(seed), handle);
  };
  std::optional<transport::WsConn> amy = s.connect(), bob = s.connect();
  ASSERT_TRUE(registered(*amy, 1, "amy"));
  ASSERT_TRUE(registered(*bob, 2, "bob"));

  auto third = transport::ws_connect("127.0.0.1", s.server->port(), "/relay");
  // The relay may refuse at connect or accept and then not serve; either is fine, as long as the
  // third registration does not complete.
  if (third.ok()) {
    EXPECT_FALSE(registered(*third, 3, "cat")) << "a third connection was served past a cap of 2";
  }

  // Once amy's slot is free, a newcomer is served, and bob, registered
  // all along, still gets its offer.
  amy.reset();
  bool served = false;
  // The relay notices amy's close in its own time, so newcomers are tried repeatedly for up to 10
  // seconds. Each attempt's connection is dropped at the end of its pass, so it does not hold the
  // slot the next one needs.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !served && std::chrono::steady_clock::now() < until;) {
    auto next = transport::ws_connect("127.0.0.1", s.server->port(), "/relay");
    if (next.ok() && transport::write_relay_frame(next->writer, 4, bridge("dan", "bob"))) {
      next->reader.timeouts.each = std::chrono::seconds(5);
      auto ready = transport::read_relay_frame(next->reader);
      // Kind 5 shows two things at once: the newcomer was served, and bob's registration is still
      // held.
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

// Stops the relay with connections in three states: a registered listener, a caller waiting for
// its circuit to be joined, and one that has sent nothing. None of them may hold up the stop
// beyond its 5 second deadline.
TEST(RelayServer, StopEndsEveryConnectionAndJoins) {
  Server s;
  auto bob = key(1);
  auto listener = s.connect();
  ASSERT_TRUE(register_proven(listener, bob, "bob"));
  auto caller = s.connect();
  ASSERT_TRUE(transport::write_relay_frame(caller.writer, 4, bridge("amy", "bob")));
  ASSERT_EQ(transport::read_relay_frame(caller.reader)->kind, 5);
  ASSERT_EQ(transport::read_relay_frame(listener.reader)->kind, 3);
  auto idle = s.connect();
  EXPECT_TRUE(s.server->stop(core::net::Deadline::after(std::chrono::seconds(5))));
  EXPECT_LT(time_to_close(listener), milliseconds(3000));
  EXPECT_LT(time_to_close(caller), milliseconds(3000));
}

// Deposits waiting their turn behind an address's two writers end as soon
// as the relay stops, though each could wait a minute: the stop joins
// every thread in time, and no waiting deposit is answered or stored.
TEST(RelayServer, AStopDuringAFloodEndsTheDepositsWaitingTheirTurn) {
  transport::RelayServerLimits lim;
  lim.deposit_wait = std::chrono::seconds(60);
  lim.refill_per_sec = 0;  // so the bucket counts the requests read
  Server s(lim, /*with_mailbox=*/true);
  auto& t = s.server->tables();
  {
    std::lock_guard<std::mutex> g(t.deposits_mu);  // both of 127.0.0.1's writers busy
    // Marks the address as already using all its turns, with nothing that will ever finish, so
    // every deposit below has to wait. The entry must go under rate_key's form of the address.
    t.deposit_turns[transport::rate_key("127.0.0.1")].running = lim.deposits_per_address;
  }
  nlohmann::json d;
  d["from"] = "amy";
  d["to"] = "bob";
  d["env"] = core::crypto::base64_encode(Bytes(40000, 7));
  constexpr int kWaiting = 8;
  std::vector<transport::WsConn> flood;
  for (int i = 0; i < kWaiting; ++i) {
    flood.push_back(s.connect());
    // The answer is not read here, since none is due while the deposit waits.
    ASSERT_TRUE(transport::write_relay_frame(flood.back().writer, transport::relay_kind::kDeposit, as_bytes(d.dump())));
  }
  // Every deposit read and charged: each is at (or past) its wait.
  ASSERT_TRUE(testsupport::eventually(
      [&] {
        std::lock_guard<std::mutex> g(t.rate_mu);
        auto it = t.rate_table.buckets.find("127.0.0.1");
        // With no refill the tokens only go down, so eight below the full bucket means all eight
        // deposits have been read and charged.
        return it != t.rate_table.buckets.end() && it->second.bucket.tokens <= lim.bucket_size - kWaiting;
      },
      std::chrono::seconds(20)));
  // The 5 second deadline is far below the 60 second wait, so the stop can succeed only if it
  // wakes the waiting deposits.
  EXPECT_TRUE(s.server->stop(core::net::Deadline::after(std::chrono::seconds(5))));
  // time_to_close expects a failed read, so a late answer to a deposit would fail here as well.
  for (auto& c : flood) EXPECT_LT(time_to_close(c), milliseconds(3000));
  EXPECT_EQ(t.mailbox->stats().second, 0u);
}

// A new bucket holds 120 tokens. At two a second, 400 ms earns 0.8 of a token, which is refused,
// and 500 ms earns the full one. The refusal at 400 ms must not lose the fraction already earned.
TEST(RateTable, RefillsTwoASecondAndForgetsFullBuckets) {
  transport::RelayServerTables t;
  auto t0 = transport::Clock::now();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(transport::charge_rate(t, "10.0.0.1", t0));
  EXPECT_FALSE(transport::charge_rate(t, "10.0.0.1", t0));
  EXPECT_FALSE(transport::charge_rate(t, "10.0.0.1", t0 + milliseconds(400)));
  EXPECT_TRUE(transport::charge_rate(t, "10.0.0.1", t0 + milliseconds(500)));
  EXPECT_TRUE(transport::charge_rate(t, "10.0.0.2", t0));
  // A minute later both buckets are full again and the table forgets them.
  EXPECT_TRUE(transport::charge_rate(t, "10.0.0.3", t0 + std::chrono::seconds(120)));
  // By 120 seconds each old bucket could have earned 240 tokens, more than it holds. Both are
  // dropped, leaving only the one for 10.0.0.3.
  EXPECT_EQ(t.rate_table.size(), 1u);
}

// An IPv6 host usually has a whole /64 to pick addresses from, so its first four groups form the
// key. An IPv4 address mapped into IPv6 shares the bucket of its plain form, and text that is no
// address is its own key.
TEST(RateTable, IPv6IsKeyedByItsSlash64AndIPv4ByTheAddress) {
  struct {
    const char* addr;
    const char* key;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
      {"not an address", "not an address"},
  };
  for (auto& c : cases) EXPECT_EQ(transport::rate_key(c.addr), c.key) << c.addr;

  // One host spreading its requests over its /64 drains one bucket.
  transport::RelayServerTables t;
  auto t0 = transport::Clock::now();
  // The 120 addresses all differ but share one key, so together they use up one bucket and the
  // next address in that /64 is refused.
  for (int i = 0; i < 120; ++i)
    ASSERT_TRUE(transport::charge_rate(t, "2001:db8:1:2::" + std::to_string(i + 1), t0));
  EXPECT_FALSE(transport::charge_rate(t, "2001:db8:1:2:abcd::1", t0));
  EXPECT_TRUE(transport::charge_rate(t, "2001:db8:1:3::1", t0));
  EXPECT_EQ(t.rate_table.size(), 2u);
}

TEST(RateTable, IsBoundedAndEvictsTheBucketIdleLongest) {
  transport::RelayServerTables t;
  // With room for three buckets, the fourth address forces an eviction. The calls are a
  // millisecond apart to fix the order of use, and a few milliseconds earn only about a hundredth
  // of a token, so the drained bucket stays drained.
  t.limits.max_rate_buckets = 3;
  auto t0 = transport::Clock::now();
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(transport::charge_rate(t, "10.0.0.1", t0));
  ASSERT_TRUE(transport::charge_rate(t, "10.0.0.2", t0 + milliseconds(1)));
  ASSERT_TRUE(transport::charge_rate(t, "10.0.0.3", t0 + milliseconds(2)));
  // 10.0.0.1 is used again, so 10.0.0.2 is now the idlest.
  EXPECT_FALSE(transport::charge_rate(t, "10.0.0.1", t0 + milliseconds(3)));
  ASSERT_TRUE(transport::charge_rate(t, "10.0.0.4", t0 + milliseconds(4)));
  EXPECT_EQ(t.rate_table.size(), 3u);
  EXPECT_EQ(t.rate_table.buckets.count("10.0.0.2"), 0u);
  // The drained bucket was kept: it is still empty.
  EXPECT_FALSE(transport::charge_rate(t, "10.0.0.1", t0 + milliseconds(5)));
  for (int i = 0; i < 1000; ++i) (void)transport::charge_rate(t, "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), t0 + milliseconds(6));
  EXPECT_EQ(t.rate_table.size(), 3u);
  // The index by use must shrink with the buckets; an entry left behind would let it grow without
  // limit.
  EXPECT_EQ(t.rate_table.by_use.size(), 3u);
}

// Threads can read the clock and reach the table in a different order, so a charge may carry an
// earlier time than the last one. After 119 charges one token is left: the first early call takes
// it, and the second is refused because going back in time earns nothing.
TEST(RateTable, AClockReadEarlierNeitherBlocksNorRefills) {
  transport::RelayServerTables t;
  auto t0 = transport::Clock::now();
  for (int i = 0; i < 119; ++i) ASSERT_TRUE(transport::charge_rate(t, "10.0.0.9", t0));
  EXPECT_TRUE(transport::charge_rate(t, "10.0.0.9", t0 - std::chrono::hours(1)));
  EXPECT_FALSE(transport::charge_rate(t, "10.0.0.9", t0 - std::chrono::hours(1)));
  // Half a second past t0 earns exactly one token, so the early calls did not hold up later
  // refilling.
  EXPECT_TRUE(transport::charge_rate(t, "10.0.0.9", t0 + milliseconds(500)));
}

}  // namespace
