// The relay client against a real relay server in this process: circuits
// served through registration, the mailbox when the listener is away and
// its hand-over at the next registration, bindings at two relays, the
// allow list, and stopping while connections wait.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/crypto/bytes.h"
#include "mailbox/envelope.h"
#include "mailbox/mailbox.h"
#include "mailbox/sender_proof.h"
#include "relay_server/relay.h"
#include "support.h"
#include "testsupport/temp_dir.h"
#include "transport/call.h"
#include "transport/relay_client.h"
#include "transport/relay_listen.h"
#include "transport/relay_push.h"
#include "testsupport/wait.h"

using namespace transport;
namespace cc = core::crypto;
namespace fs = std::filesystem;

namespace {

// The seeds differ, so the two key pairs do too, and a check against the wrong key can fail as it
// should. Alice sends and calls in these tests; bob is the client that registers.
const Ed25519Key kAlice = ttest::identity(0x51);
const Ed25519Key kBob = ttest::identity(0x52);

using testsupport::eventually;

// The envelope files of a mailbox folder (other files are the relay's).
std::size_t envelopes(const std::string& dir) {
  // An envelope is told from the relay's other files by the length of its name alone. The
  // comparison adds 1 or 0 for each entry.
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().size() == 37;
  return n;
}

// A running relay server with its own folder and log. The members are built before the
// constructor's body runs, so dir.path and log are ready for the configuration.
struct Relay {
  explicit Relay(bool with_mailbox = true) {
    RelayServerConfig cfg;
    // Port 0 lets the system choose a free port, so several relays can run in one test. The real
    // port is read back from the server to build reach.
    cfg.listen = "127.0.0.1:0";
    if (with_mailbox) cfg.mailbox = std::make_shared<const mailbox::Mailbox>(*mailbox::Mailbox::open(dir.path));
    cfg.log = log.sink();
    server = std::move(RelayServer::start(cfg).value());
    reach = "127.0.0.1:" + std::to_string(server->port()) + "/relay";
  }
  // The server is stopped before any member is destroyed, so its folder and log outlive its work.
  ~Relay() { server->stop(core::net::Deadline::after(std::chrono::seconds(5))); }
  testsupport::TempDir dir{"tovu-relayc"};
  ttest::LogCapture log;
  std::unique_ptr<RelayServer> server;
  std::string reach;
};

// What a client's program did with mailbox messages.
struct Inbox {
  // Guards got, which the client's store_mail callback fills while the test reads it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;  // from, text
  // Decides whether a message is turned away, and accepts everything by default. store_mail calls
  // it with mu held, so a replacement must not call size(), which takes the same lock.
  std::function<bool(const std::string& text)> refuse = [](const std::string&) { return false; };
  std::size_t size() {
    std::lock_guard<std::mutex> g(mu);
    return got.size();
  }
};

// Sets up bob's client with a handler for operations that arrive through a circuit and a callback
// for those that waited in the mailbox. The two leave different traces, so a test can tell which
// way a message came. reach and relays are separate so that a test can leave the list empty.
RelayClientConfig bob_config(const std::string& reach, std::vector<std::string> relays, ttest::LogCapture& log,
                             std::shared_ptr<Inbox> inbox) {
  RelayClientConfig cfg;
  cfg.reach = reach;
  cfg.relays = std::move(relays);
  cfg.handle = "bob";
  cfg.serve.identity = kBob;
  // Echoes the first 8 hex digits of the caller's key and the size of the operation, which shows
  // who was authenticated and how much arrived. For {"op":"msg"} the size is 12.
  cfg.serve.handler = [](const Key32& client, const std::string& op) -> core::Result<std::string> {
    return "{\"from\":\"" + cc::hex_encode(client).substr(0, 8) + "\",\"got\":" + std::to_string(op.size()) + "}";
  };
  cfg.store_mail = [inbox](const std::string& from, const std::string& text, const std::string&) -> core::Result<StoredMail> {
    std::lock_guard<std::mutex> g(inbox->mu);
    if (inbox->refuse(text)) return core::fail("the store said no");
    inbox->got.emplace_back(from, text);
    return StoredMail{"3.1.1." + std::to_string(inbox->got.size()), {}, false};
  };
  cfg.log = log.sink();
  // Kept short so that a test that waits for repeated attempts ends quickly.
  cfg.retry = std::chrono::milliseconds(100);
  return cfg;
}

// Polls until the relay's answer equals want. A failed question counts as no answer, so an
// unreachable relay is not taken for an absent handle.
bool online(const std::string& reach, const std::string& handle, bool want) {
  return eventually([&] {
    auto p = presence(reach, handle);
    return p.ok() && *p == want;
  });
}

}  // namespace

// Follows one handle through its states: registered, where a push is answered by the handler;
// stopped, where the message waits as an envelope; and registered again, where the envelope is
// handed over and removed.
TEST(RelayClient, CircuitThenMailboxThenHandOver) {
  Relay relay;
  ttest::LogCapture log;
  auto inbox = std::make_shared<Inbox>();
  auto bob = RelayClient::start(bob_config(relay.reach, {relay.reach}, log, inbox));
  ASSERT_TRUE(bob.ok());
  // Without this wait the push below could arrive before bob is registered and end up in the
  // mailbox instead of a circuit.
  ASSERT_TRUE(log.wait_for("tovu-contact: registered as bob at the relay " + relay.reach));
  EXPECT_TRUE(log.wait_for("tovu-contact: published handle bob at the relay (" + relay.reach + ")"));

  auto answer = push_via_relay(relay.reach, kAlice, "alice", "bob", kBob.public_key, R"({"op":"msg"})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(*answer, "{\"from\":\"" + cc::hex_encode(kAlice.public_key).substr(0, 8) + "\",\"got\":12}");

  // A lookup finds the published binding, with no reach at the home relay.
  auto found = lookup_handle(relay.reach, "bob");
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_EQ((*found)->pub, cc::hex_encode(kBob.public_key));
  EXPECT_FALSE((*found)->reach);

  ASSERT_TRUE((*bob)->stop(core::net::Deadline::after(std::chrono::seconds(5))));
  // The relay has to have noticed that bob is gone, or the next push might still be sent towards
  // his old registration.
  ASSERT_TRUE(online(relay.reach, "bob", false));
  const std::string op = R"({"from":"alice","op":"msg","text":"later","to":"bob","ts":5})";
  auto note = push_via_relay(relay.reach, kAlice, "alice", "bob", kBob.public_key, op);
  ASSERT_TRUE(note.ok()) << note.error();
  EXPECT_EQ(note->rfind("left in the relay's mailbox for bob: it expires at ", 0), 0u) << *note;
  EXPECT_EQ(envelopes(relay.dir.path), 1u);
  // A file is never left there.
  auto file = push_file_via_relay(relay.reach, kAlice, "alice", "bob", kBob.public_key, "f", cc::as_bytes("x"));
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "bob is not connected; files are not left in the relay's mailbox yet \xE2\x80\x94 the "
                          "mailbox carries messages, not files");
  // Still the one envelope of the message: the refused file added nothing.
  EXPECT_EQ(envelopes(relay.dir.path), 1u);

  auto again = RelayClient::start(bob_config(relay.reach, {relay.reach}, log, inbox));
  ASSERT_TRUE(again.ok());
  // The number is 1 although this is bob's second message, because the first was answered by the
  // handler and never reached store_mail.
  ASSERT_TRUE(log.wait_for("tovu-contact: mailbox: message from alice written at 3.1.1.1"));
  EXPECT_TRUE(relay.log.wait_for("mailbox handed over for bob"));
  // Polled, because the relay deletes the file in its own time after the client has stored the
  // message.
  EXPECT_TRUE(eventually([&] { return envelopes(relay.dir.path) == 0; }));
  // The client is still running and could call store_mail, so got is read under the lock.
  std::lock_guard<std::mutex> g(inbox->mu);
  ASSERT_EQ(inbox->got.size(), 1u);
  EXPECT_EQ(inbox->got[0].first, "alice");
  // The sealed operation is the one sent, with the sender's proof added.
  EXPECT_TRUE(mailbox::sealed_op_signed_by(inbox->got[0].second, kAlice.public_key));
  // Shows that the proof is bound to the sender's key and does not pass for just any key.
  EXPECT_FALSE(mailbox::sealed_op_signed_by(inbox->got[0].second, kBob.public_key));
  EXPECT_NE(inbox->got[0].second.find("\"text\":\"later\""), std::string::npos);
}

// Three envelopes meet three fates: one is stored, one is refused at first and stored on the next
// registration, and one cannot be opened with bob's key and stays at the relay.
TEST(RelayClient, AnEnvelopeThatCannotBeStoredStaysAndComesBack) {
  Relay relay;
  for (const char* text : {"first", "second"}) {
    std::string op = std::string(R"({"op":"msg","text":")") + text + "\"}";
    // Bob has not been started yet, so each push goes to the mailbox.
    ASSERT_TRUE(push_via_relay(relay.reach, kAlice, "alice", "bob", kBob.public_key, op).ok());
  }
  // And one sealed to someone else, under bob's name.
  ASSERT_TRUE(push_via_relay(relay.reach, kAlice, "mallory", "bob", kAlice.public_key, R"({"text":"x"})").ok());
  ASSERT_EQ(envelopes(relay.dir.path), 3u);

  ttest::LogCapture log;
  auto inbox = std::make_shared<Inbox>();
  inbox->refuse = [](const std::string& text) { return text.find("first") != std::string::npos; };
  {
    // The block ends this client's life, and with it the registration, before the second client
    // starts.
    auto bob = RelayClient::start(bob_config(relay.reach, {relay.reach}, log, inbox));
    ASSERT_TRUE(log.wait_for("tovu-contact: mailbox: an envelope from alice could not be opened: the store said no"));
    EXPECT_TRUE(log.wait_for("tovu-contact: mailbox: an envelope from mallory could not be opened: the envelope "
                             "was not sealed to this identity (or it was changed)"));
    // This is "second": the refused "first" took no number.
    ASSERT_TRUE(log.wait_for("written at 3.1.1.1"));
    // Of the three envelopes only the stored one is removed, which shows that one failure does not
    // stop the hand-over of the others.
    EXPECT_TRUE(eventually([&] { return envelopes(relay.dir.path) == 2; }));
  }
  ASSERT_TRUE(online(relay.reach, "bob", false));
  // Replaced while no client is running, as the callback reads it from the client's side.
  inbox->refuse = [](const std::string&) { return false; };
  auto bob = RelayClient::start(bob_config(relay.reach, {relay.reach}, log, inbox));
  ASSERT_TRUE(log.wait_for("written at 3.1.1.2"));
  EXPECT_TRUE(eventually([&] { return envelopes(relay.dir.path) == 1; }));  // mallory's stays until it expires
  std::lock_guard<std::mutex> g(inbox->mu);
  // Index 1 is the message refused in the first round, now delivered after "second".
  EXPECT_NE(inbox->got[1].second.find("first"), std::string::npos);
}

// The first relay of the list is the home, where bob registers; the second only holds a binding
// that points there. A sender who knows just the second relay can follow that binding to the
// first.
TEST(RelayClient, BindingsAtTwoRelaysNameTheHome) {
  Relay home, second;
  ttest::LogCapture log;
  auto bob = RelayClient::start(bob_config(home.reach + "," + second.reach, {home.reach, second.reach}, log,
                                           std::make_shared<Inbox>()));
  // Publishing and registering are separate steps, so both are awaited before the relays are
  // asked.
  ASSERT_TRUE(log.wait_for("tovu-contact: published handle bob at the relay (" + second.reach + ")"));
  ASSERT_TRUE(log.wait_for("tovu-contact: registered as bob at the relay " + home.reach));
  auto at_second = lookup_handle(second.reach, "bob");
  ASSERT_TRUE(at_second.ok() && at_second->has_value());
  EXPECT_EQ((*at_second)->reach, home.reach);
  auto at_home = lookup_handle(home.reach, "bob");
  ASSERT_TRUE(at_home.ok() && at_home->has_value());
  // The home relay's own binding carries no reach, since there is nowhere else to send the asker.
  EXPECT_FALSE((*at_home)->reach);
  EXPECT_TRUE(*presence(home.reach, "bob"));
  // A published binding does not make the handle present: only the relay with the registration
  // reports it online.
  EXPECT_FALSE(*presence(second.reach, "bob"));
}

// With no relays listed, the client registers at the reach text as it stands and publishes no
// binding.
TEST(RelayClient, EmptyListRegistersAtTheReachText) {
  Relay relay;
  ttest::LogCapture log;
  auto bob = RelayClient::start(bob_config(relay.reach, {}, log, std::make_shared<Inbox>()));
  ASSERT_TRUE(log.wait_for("tovu-contact: registered as bob at the relay " + relay.reach));
  for (const auto& l : log.lines()) EXPECT_EQ(l.find("published"), std::string::npos) << l;

  // A text that is no relay: the listener line comes again and again.
  ttest::LogCapture bad;
  // This text has no path, and every attempt fails. Two listener lines show that the client keeps
  // trying after a failure rather than giving up.
  auto none = RelayClient::start(bob_config("127.0.0.1:1", {}, bad, std::make_shared<Inbox>()));
  ASSERT_TRUE(eventually([&] {
    std::size_t n = 0;
    // rfind with position 0 tests for a prefix, so only lines that begin with this text are
    // counted.
    for (const auto& l : bad.lines()) n += l.rfind("tovu-contact: relay listener: ", 0) == 0;
    return n >= 2;
  }));
}

TEST(RelayClient, AllowListRefusesOtherCallers) {
  Relay relay;
  ttest::LogCapture log;
  auto cfg = bob_config(relay.reach, {relay.reach}, log, std::make_shared<Inbox>());
  // The list holds one key that belongs to neither alice nor bob, so alice reaches the registered
  // client but is turned away by it.
  cfg.allow = {ttest::identity(0x77).public_key};
  auto bob = RelayClient::start(cfg);
  ASSERT_TRUE(log.wait_for("registered as bob"));
  auto answer = push_via_relay(relay.reach, kAlice, "alice", "bob", kBob.public_key, "{}");
  EXPECT_FALSE(answer.ok());
  // The line gives alice's full key, so the refusal is based on the key she used in the circuit
  // and not on the handle she claimed.
  EXPECT_TRUE(log.wait_for("tovu-contact: relay circuit from alice: unlisted client key " +
                           cc::hex_encode(kAlice.public_key)));
}

TEST(RelayClient, FileThroughACircuitAndStopWithAnIdleCircuit) {
  Relay relay;
  ttest::LogCapture log;
  auto bob = RelayClient::start(bob_config(relay.reach, {relay.reach}, log, std::make_shared<Inbox>()));
  ASSERT_TRUE(log.wait_for("registered as bob"));
  std::string data(1300, 'z');
  auto answer = push_file_via_relay(relay.reach, kAlice, "alice", "bob", kBob.public_key, "f.txt", cc::as_bytes(data));
  ASSERT_TRUE(answer.ok()) << answer.error();
  // The "got" field is written by bob_config's handler, so the file was answered by bob's client
  // and not by the relay.
  EXPECT_NE(answer->find("\"got\":"), std::string::npos);

  // A circuit left idle after its handshake does not hold up the stop.
  auto c = open_relay_circuit(relay.reach, "alice", "bob");
  // An opened circuit is only one of the possible outcomes held in the result, so the alternative
  // is checked before std::get, which would throw on another.
  ASSERT_TRUE(c.ok() && std::holds_alternative<RelayCircuit>(*c));
  // A reference into c: the connection stays open until the test ends, so it is still idle when
  // the stop begins.
  WsConn& conn = std::get<RelayCircuit>(*c).conn;
  ASSERT_TRUE(client_handshake(conn.reader, conn.writer, kBob.public_key, kAlice).ok());
  // Nothing is sent after the handshake, so bob's side is left waiting for a message and the stop
  // has to end that wait within its deadline.
  EXPECT_TRUE((*bob)->stop(core::net::Deadline::after(std::chrono::seconds(5))));
}

// A call reaches a registered client through a real relay's circuit, and
// its invite is answered there; a callee who is away is an outcome.
TEST(RelayClient, CallThroughACircuitAndToAnAbsentCallee) {
  Relay relay;
  ttest::LogCapture log;
  auto cfg = bob_config(relay.reach, {relay.reach}, log, std::make_shared<Inbox>());
  // Replaces the echo handler so that the invite gets a proper answer. Any other operation gets ok
  // false, so the note checked below can only come from the declined invite.
  cfg.serve.handler = [](const Key32&, const std::string& op) -> core::Result<std::string> {
    if (op.find("\"op\":\"call-invite\"") != std::string::npos) return std::string(R"({"declined":true,"ok":true})");
    return std::string(R"({"ok":false})");
  };
  auto bob = RelayClient::start(cfg);
  ASSERT_TRUE(bob.ok());
  ASSERT_TRUE(log.wait_for("registered as bob"));
  // Supplies zero-filled frames and discards what it is given to play, so no sound device is
  // needed. args keeps a pointer to it, so it has to outlive the calls.
  struct Silent : CallMedia {
    Bytes frame(std::uint64_t) override { return Bytes(640, 0); }
    void play(ByteView) override {}
  } media;
  CallArgs args;
  args.from = "alice";
  args.to = "bob";
  args.kind = "voice";
  args.audio = &media;
  auto r = call_via_relay(relay.reach, kAlice, args, kBob.public_key);
  ASSERT_TRUE(r.ok()) << r.error();
  // A declined call is a successful result with accepted false; an error is kept for calls that
  // could not be carried out.
  EXPECT_FALSE(r->accepted);
  EXPECT_EQ(r->note, "the far side declined");

  // The wrong pin fails in the handshake, inside the circuit.
  auto wrong = call_via_relay(relay.reach, kAlice, args, kAlice.public_key);
  // Alice's own key is given as the callee's, and bob cannot prove that he holds it.
  EXPECT_FALSE(wrong.ok());

  ASSERT_TRUE((*bob)->stop(core::net::Deadline::after(std::chrono::seconds(5))));
  // The relay must report bob as gone first, so that the call meets an absent callee and not a
  // closing circuit.
  ASSERT_TRUE(online(relay.reach, "bob", false));
  auto away = call_via_relay(relay.reach, kAlice, args, kBob.public_key);
  ASSERT_TRUE(away.ok()) << away.error();
  EXPECT_FALSE(away->accepted);
  EXPECT_EQ(away->note, "bob is offline");
  EXPECT_EQ(envelopes(relay.dir.path), 0u);  // a call leaves nothing at the relay itself
}
