// How the relay client reads each answer frame of its questions, and the
// shapes of what it sends (offers, bindings, registrations, bridges).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/net/socket.h"

#include "core/crypto/bytes.h"
#include "support.h"
#include "transport/call.h"
#include "transport/relay_client.h"
#include "transport/relay_listen.h"
#include "transport/relay_push.h"
#include "transport/statements.h"

using namespace transport;
namespace cc = core::crypto;

namespace {

RelayFrame answer(std::uint8_t kind, const std::string& payload) {
  return RelayFrame{kind, Bytes(payload.begin(), payload.end())};
}

// In place of the deposit's answer: the connection closes unanswered.
constexpr std::uint8_t kCloseAfterDeposit = 0;

// A relay that answers one connection from a script: the answer to the
// bridge request, then (when given) the answer to the deposit that follows.
struct ScriptedRelay {
  ScriptedRelay(RelayFrame first, std::optional<RelayFrame> second) {
    listener = std::move(core::net::listen_tcp("127.0.0.1:0").value());
    reach = "127.0.0.1:" + std::to_string(core::net::local_port(listener.get())) + "/relay";
    thread = std::thread([this, first, second] {
      auto fd = core::net::accept_tcp(listener.get(), core::net::Deadline::after(std::chrono::seconds(10)));
      if (!fd) return;
      auto c = ws_accept(fd->get(), core::net::Deadline::after(std::chrono::seconds(10)));
      if (!c || !read_relay_frame(c->reader)) return;
      (void)write_relay_frame(c->writer, first.kind, first.payload);
      if (!second) return;  // closes, as a relay without a mailbox does
      auto deposit = read_relay_frame(c->reader);
      if (deposit) seen = deposit->kind;
      if (second->kind == kCloseAfterDeposit) return;  // as a relay killed after it kept the deposit
      (void)write_relay_frame(c->writer, second->kind, second->payload);
    });
  }
  ~ScriptedRelay() {
    if (thread.joinable()) thread.join();
  }
  core::net::UniqueFd listener;
  std::string reach;
  std::thread thread;
  int seen = -1;
};

}  // namespace

TEST(RelayAnswers, Lookup) {
  struct Case {
    std::uint8_t kind;
    std::string payload;
    std::string error;  // empty: success
    bool found;
    std::optional<std::string> reach;
  } cases[] = {
      {18, "", "", false, {}},
      {17, R"({"pub":"ab","ts":5,"reach":"r:1/x"})", "", true, "r:1/x"},
      {17, R"({"pub":"ab","ts":5,"reach":""})", "", true, {}},
      {17, R"({"pub":"ab","ts":5,"reach":null})", "", true, {}},
      {17, R"({"pub":"ab","ts":-1})", "the relay answered without a timestamp", false, {}},
      {17, R"({"pub":"ab","ts":1.5})", "the relay answered without a timestamp", false, {}},
      {17, R"({"pub":"ab"})", "the relay answered without a timestamp", false, {}},
      {17, R"({"pub":5,"ts":1})", "the relay answered without a key", false, {}},
      {17, "not json", "the relay's answer is not JSON: ", false, {}},
      {25, R"({"error":"x"})", kRateLimitedText, false, {}},
      {23, "", "the relay answered a lookup with frame 23", false, {}},
  };
  for (const Case& c : cases) {
    auto r = read_lookup_answer(answer(c.kind, c.payload));
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.payload;
      EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.payload;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.payload << ": " << r.error();
    ASSERT_EQ(r->has_value(), c.found) << c.payload;
    if (c.found) {
      EXPECT_EQ((*r)->pub, "ab");
      EXPECT_EQ((*r)->ts, 5u);
      EXPECT_EQ((*r)->reach, c.reach) << c.payload;
    }
  }
}

TEST(RelayAnswers, PresenceSearchAndRate) {
  EXPECT_TRUE(*read_presence_answer(answer(20, R"({"handle":"b","online":true})")));
  EXPECT_FALSE(*read_presence_answer(answer(20, R"({"handle":"b"})")));
  EXPECT_FALSE(*read_presence_answer(answer(20, R"({"online":"yes"})")));
  EXPECT_EQ(read_presence_answer(answer(25, "{}")).error(), kRateLimitedText);
  EXPECT_EQ(read_presence_answer(answer(18, "")).error(), "the relay answered a presence question with frame 18");

  EXPECT_TRUE(read_search_answer(answer(23, R"({"listings":5})"))->empty());
  EXPECT_TRUE(read_search_answer(answer(23, R"({})"))->empty());
  EXPECT_EQ(read_search_answer(answer(23, R"({"listings":[{"a":1},{"b":2}]})"))->size(), 2u);

  auto four = read_rate_answer(answer(27, R"({"avg":4,"count":2,"ok":true})"));
  ASSERT_TRUE(four.ok());
  EXPECT_DOUBLE_EQ(four->first, 4.0);
  EXPECT_EQ(four->second, 2u);
  EXPECT_EQ(read_rate_answer(answer(28, R"({"error":"x"})")).error(), "x");
  EXPECT_EQ(read_rate_answer(answer(28, R"({})")).error(), "the rating was refused");
  // Parsed before the kind is looked at.
  EXPECT_EQ(read_rate_answer(answer(25, "")).error().rfind("the relay's answer is not JSON: ", 0), 0u);
}

TEST(RelayShapes, Offers) {
  struct Case {
    std::vector<std::uint8_t> payload;
    bool usable;
    std::string caller;
    std::uint32_t session;
  } cases[] = {
      {{}, false, "", 0},
      {{10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k'}, false, "", 0},  // 12 bytes for n = 10
      {{1, 'a', 0, 0, 1, 2}, true, "a", 258},
      {{1, 'a', 0, 0, 1, 2, 9, 9}, true, "a", 258},  // extra bytes ignored
      {{1, 0xFF, 0, 0, 0, 7}, true, "\xEF\xBF\xBD", 7},
  };
  for (const Case& c : cases) {
    auto o = parse_offer(c.payload);
    ASSERT_EQ(o.has_value(), c.usable);
    if (!o) continue;
    EXPECT_EQ(o->caller, c.caller);
    EXPECT_EQ(o->session, c.session);
  }
}

TEST(RelayShapes, BindingAndRegistration) {
  auto id = ttest::identity(0x41);
  const std::string pub = cc::hex_encode(id.public_key);
  // At the home relay: no "reach", and the statement ends with "|".
  auto home = nlohmann::json::parse(binding_payload("alice", id, 7, std::nullopt));
  EXPECT_FALSE(home.contains("reach"));
  auto sig = cc::hex_decode_fixed<64>(home["sig"].get<std::string>());
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(cc::ed25519_verify_strict(id.public_key, cc::as_bytes("tovu-publish|alice|" + pub + "|7|"), *sig));
  auto other = nlohmann::json::parse(binding_payload("alice", id, 7, std::string("r1:1/x")));
  EXPECT_EQ(other["reach"], "r1:1/x");
  sig = cc::hex_decode_fixed<64>(other["sig"].get<std::string>());
  EXPECT_TRUE(cc::ed25519_verify_strict(id.public_key, cc::as_bytes("tovu-publish|alice|" + pub + "|7|r1:1/x"), *sig));

  auto reg = registration_payload("alice", id);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(reg->size(), 5u + 97u);
  EXPECT_EQ((*reg)[0], 5);
  EXPECT_FALSE(registration_payload(std::string(256, 'h'), id).ok());

  // A handle too long for the bridge's one-byte length is refused before
  // anything is sent (there is no relay at this address).
  auto b = push_via_relay("127.0.0.1:1/relay", id, std::string(256, 'a'), "bob", id.public_key, "{}");
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "a handle of more than 255 bytes cannot be named to a relay");
}

TEST(RelayShapes, HomeRelay) {
  RelayClientConfig c;
  c.reach = " ";
  EXPECT_EQ(home_relay(c), " ");  // an empty list registers at the text itself
  c.relays = {"a:1/r", "b:2/r"};
  EXPECT_EQ(home_relay(c), "a:1/r");
}

TEST(RelayPush, BridgeAndDepositAnswers) {
  const auto alice = ttest::identity(0x41), bob = ttest::identity(0x42);
  struct Case {
    RelayFrame first;
    std::optional<RelayFrame> second;
    std::string want;  // the error, or the start of the note
    bool ok;
    bool unknown = false;  // failed after the deposit left: it may have been kept
  } cases[] = {
      {answer(25, ""), {}, kRateLimitedText, false},
      {answer(8, R"({"mail":true})"), answer(kCloseAfterDeposit, ""), "reading: ", false, true},
      {answer(5, "abc"), {}, "the relay did not open a circuit", false},
      {answer(5, "abcde"), {}, "the relay did not open a circuit", false},
      {answer(2, ""), {}, "the relay did not open a circuit", false},
      {answer(6, "no \xFF room"), {}, "the relay says: no \xEF\xBF\xBD room", false},
      {answer(8, R"({"mail":true})"), answer(10, R"({"id":"x"})"),
       "left in the relay's mailbox for bob: it expires at 0 (unix seconds), and the relay only hands it over to that "
       "handle",
       true},
      {answer(8, R"({"mail":true})"), answer(10, R"({"expires_at":99,"id":"x"})"),
       "left in the relay's mailbox for bob: it expires at 99 (unix seconds)", true},
      {answer(8, R"({"mail":true})"), answer(13, R"({"error":"the mailbox for bob is full"})"),
       "the mailbox for bob is full", false},
      {answer(8, R"({"mail":true})"), answer(13, "not json"), "the relay refused the mailbox", false},
      {answer(8, R"({"mail":true})"), answer(15, "{}"), "the relay did not acknowledge the mailbox", false},
  };
  for (const Case& c : cases) {
    ScriptedRelay relay(c.first, c.second);
    auto r = push_via_relay(relay.reach, alice, "alice", "bob", bob.public_key, R"({"op":"msg"})");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << c.want << ": " << r.error();
      EXPECT_EQ(r->substr(0, c.want.size()), c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.want;
      if (c.unknown) {
        EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
      } else {
        EXPECT_EQ(r.error(), c.want);
      }
      EXPECT_EQ(r.kind() == core::ErrorKind::unknown, c.unknown) << c.want;
    }
    relay.thread.join();
    relay.thread = std::thread();
    if (c.second) {
      EXPECT_EQ(relay.seen, relay_kind::kDeposit);
    }
  }
  // A relay without a mailbox answers 8 and closes: the deposit's write or
  // its answer's read fails.
  ScriptedRelay closing(answer(8, R"({"mail":false})"), std::nullopt);
  auto r = push_via_relay(closing.reach, alice, "alice", "bob", bob.public_key, "{}");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().rfind("reading: ", 0) == 0 || r.error().rfind("writing: ", 0) == 0) << r.error();
}

// A call reads the bridge answer its own way: an offline callee is an
// outcome, not an error; the relay's own text is not passed on; "circuit
// ready" opens the circuit whatever its payload.
TEST(RelayCall, BridgeAnswers) {
  const auto alice = ttest::identity(0x41), bob = ttest::identity(0x42);
  struct Case {
    RelayFrame first;
    std::string error;  // empty: a result
    std::string note;
  } cases[] = {
      {answer(8, R"({"mail":true})"), "", "bob is offline"},
      {answer(6, "busy"), "the relay did not open a circuit", ""},
      {answer(2, ""), "the relay did not open a circuit", ""},
      {answer(13, "{}"), "the relay did not open a circuit", ""},
  };
  struct Silent : CallMedia {
    Bytes frame(std::uint64_t) override { return Bytes(640, 0); }
    void play(ByteView) override {}
  } media;
  CallArgs args;
  args.from = "alice";
  args.to = "bob";
  args.kind = "voice";
  args.audio = &media;
  for (const Case& c : cases) {
    ScriptedRelay relay(c.first, std::nullopt);
    auto r = call_via_relay(relay.reach, alice, args, bob.public_key);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.note << ": " << r.error();
      EXPECT_FALSE(r->accepted);
      EXPECT_EQ(r->note, c.note);
      EXPECT_EQ(r->audio_frames, 0u);
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error(), c.error);
    }
  }
  // A 3-byte "ready" still opens the circuit: the handshake is tried (and
  // fails here, as the scripted relay then closes).
  ScriptedRelay odd(answer(5, "abc"), std::nullopt);
  auto r = call_via_relay(odd.reach, alice, args, bob.public_key);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error(), "the relay did not open a circuit");
}
