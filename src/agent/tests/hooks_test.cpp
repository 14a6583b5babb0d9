// The reply and call hooks over a real messaging state with a stand-in
// relay client: what reaches the relay, and the one log line of each
// outcome.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "mtest/fixture.h"
#include "agent/agent.h"
#include "core/crypto/bytes.h"
#include "messaging/send.h"

namespace {

using messaging::RelayBinding;

struct Pushed {
  std::string relay, to, op;
};

// Answers the hooks from its own fields and records the pushes. It ignores the relay and handle it
// is asked about, so one record serves whichever name a test uses. An empty record stands for a
// lookup that succeeded and found nothing, not for a failed one.
struct Relay {
  std::optional<RelayBinding> record;
  bool online = false;
  std::vector<Pushed> pushed;

  // The hooks capture this, so the Relay has to stay in place and outlive the last call made
  // through m. Changes to record or online after attaching still take effect, as the fields are
  // read at each call.
  void attach(messaging::Messaging& m) {
    m.relay.lookup_handle = [this](const std::string&, const std::string&)
        -> core::Result<std::optional<RelayBinding>> { return record; };
    m.relay.presence = [this](const std::string&, const std::string&) -> core::Result<bool> { return online; };
    m.relay.push_via_relay = [this](const std::string& relay, const core::crypto::Ed25519Key&, const std::string&,
                                    const std::string& to, const core::crypto::Key32&,
                                    const std::string& op) -> core::Result<std::string> {
      pushed.push_back({relay, to, op});
      return std::string("{\"ok\":true}");
    };
  }
};

std::string hex_key(std::uint8_t seed) { return core::crypto::hex_encode(mtest::identity(seed).public_key); }

// Collects what f writes to standard error, where the agent's log lines go. Calls must not be
// nested, since gtest allows one capture of a stream at a time.
std::string captured(const std::function<void()>& f) {
  testing::internal::CaptureStderr();
  f();
  return testing::internal::GetCapturedStderr();
}

// Checks both what is pushed and what is logged. A reach of nullopt means there is no home relay;
// a reach in the record wins over the home relay, as the other:1/x case shows. The last four cases
// must stop before anything is pushed.
TEST(AgentHooks, ReplyGoesThroughTheCheckedSend) {
  struct Case {
    const char* name;
    std::optional<std::string> reach;
    std::optional<RelayBinding> record;
    std::optional<std::string> pinned;  // key already pinned for alice
    std::string log_start;
    bool delivered;
    std::string via;  // relay the reply was pushed to
  };
  const std::string alice = hex_key(1);
  const Case cases[] = {
      {"reply through our relay", "r.example:443/relay", RelayBinding{alice, 5, std::nullopt}, std::nullopt,
       "tovu-contact: agent: replied to alice (own copy at 3.1.1.1)", true, "r.example:443/relay"},
      {"reply through the record's relay", "r.example:443/relay", RelayBinding{alice, 5, "other:1/x"}, std::nullopt,
       "tovu-contact: agent: replied to alice (own copy at 3.1.1.1)", true, "other:1/x"},
      {"same pinned key", "r.example:443/relay", RelayBinding{alice, 5, std::nullopt}, alice,
       "tovu-contact: agent: replied to alice", true, "r.example:443/relay"},
      {"another pinned key is never overwritten", "r.example:443/relay", RelayBinding{alice, 5, std::nullopt},
       hex_key(9), "tovu-contact: agent: could not reply to alice: the relay's rendezvous record for this handle now names a "
                   "different key",
       false, ""},
      {"no relay", std::nullopt, RelayBinding{alice, 5, std::nullopt}, std::nullopt,
       "tovu-contact: agent: a reply to alice was produced, but there is no --reach relay to deliver it", false, ""},
      {"no record", "r.example:443/relay", std::nullopt, std::nullopt,
       "tovu-contact: agent: no rendezvous record for alice; nobody to reply to", false, ""},
      {"unreadable key", "r.example:443/relay", RelayBinding{"zz", 5, std::nullopt}, std::nullopt,
       "tovu-contact: agent: the rendezvous key for alice is unreadable: not hex", false, ""},
  };
  for (const Case& c : cases) {
    mtest::Fixture f("bob", 7, std::nullopt, c.reach);
    Relay relay;
    relay.record = c.record;
    relay.attach(*f.m);
    // The pin is in place before the call, so the record's key meets an existing one: alice's own
    // key passes, the key from seed 9 conflicts.
    if (c.pinned) (*f.m->peers.lock())["alice"] = messaging::PeerBind{"r.example:443/relay", *c.pinned};
    const std::string log = captured([&] { agent::reply_to_sender(*f.m, "alice", "pong"); });
    // rfind at position 0 can match just at the start, so this tests a prefix and leaves the rest
    // of the line open.
    EXPECT_EQ(log.rfind(c.log_start, 0), 0u) << c.name << ": " << log;
    // An assert, because pushed[0] is read below and must exist.
    ASSERT_EQ(relay.pushed.size(), c.delivered ? 1u : 0u) << c.name;
    if (c.delivered) {
      EXPECT_EQ(relay.pushed[0].relay, c.via) << c.name;
      EXPECT_EQ(relay.pushed[0].to, "alice") << c.name;
      EXPECT_NE(relay.pushed[0].op.find("\"text\":\"pong\""), std::string::npos) << c.name;
    }
    if (c.pinned) {
      // Holds for the matching and the conflicting pin alike: a reply must not rewrite the stored
      // key.
      EXPECT_EQ(f.m->peers.lock()->at("alice").pubkey, *c.pinned) << c.name;
    }
  }
}

// Here the whole log is compared, so an extra line would fail the test. The online case has no
// relay call set up and therefore ends in the failure line with no message pushed.
TEST(AgentHooks, CallRequestLeavesAMessageWhenOffline) {
  struct Case {
    const char* name;
    std::optional<std::string> reach;
    bool online;
    std::string log;
    std::size_t pushed;
  };
  const Case cases[] = {
      {"offline: the fixed message", "r.example:443/relay", false,
       "tovu-contact: agent: carol was offline; left a message instead\n", 1},
      {"online without a relay call", "r.example:443/relay", true,
       "tovu-contact: agent: the call to carol failed: calls through a relay are not built into this program yet\n", 0},
      {"no relay touches no network", std::nullopt, false,
       "tovu-contact: agent: a call was asked for, but there is no --reach relay\n", 0},
  };
  for (const Case& c : cases) {
    mtest::Fixture f("bob", 7, std::nullopt, c.reach);
    Relay relay;
    relay.record = RelayBinding{hex_key(3), 5, std::nullopt};
    relay.online = c.online;
    relay.attach(*f.m);
    EXPECT_EQ(captured([&] { agent::agent_call(*f.m, "carol", "voice", 2); }), c.log) << c.name;
    ASSERT_EQ(relay.pushed.size(), c.pushed) << c.name;
    if (c.pushed) {
      EXPECT_NE(relay.pushed[0].op.find("I tried to reach you \xE2\x80\x94 you were not reachable, so this is a message."),
                std::string::npos);
    }
  }
}

// Runs real shell commands through handle_message. The relay reports alice as offline, so "reply
// then call" makes two pushes: the pong and the fixed message. In "failing exit" pong is printed,
// yet the status of 2 discards it.
TEST(AgentHooks, AFailedRunIsLoggedAndNeverAnswered) {
  struct Case {
    const char* name;
    const char* cmd;
    std::string log_start;
    std::size_t pushed;
  };
  const Case cases[] = {
      {"json reply", "echo '{\"reply\":\"pong\"}'", "tovu-contact: agent: replied to alice", 1},
      {"reply then call", "printf '{\"reply\":\"pong\"}\\n{\"call\":\"alice\"}\\n'", "tovu-contact: agent: replied to alice", 2},
      {"failing exit", "echo pong; exit 2", "tovu-contact: agent: the agent command failed: exit status 2\n", 0},
      {"hang", "sleep 20", "tovu-contact: agent: the agent command failed: stopped after 1s\n", 0},
      {"flood", "yes pong", "tovu-contact: agent: the agent command failed: its output passed 4096 bytes\n", 0},
      {"nothing printed", "true", "", 0},
  };
  // Small limits keep the test short: "hang" ends after 1000 ms, logged as 1s, and "flood", which
  // doesn't end by itself, is killed once a read would take the output over 4096 bytes.
  agent::Limits limits;
  limits.time_limit = std::chrono::seconds(1);
  limits.max_output = 4096;
  for (const Case& c : cases) {
    mtest::Fixture f("bob", 7, std::nullopt, "r.example:443/relay");
    Relay relay;
    relay.record = RelayBinding{hex_key(1), 5, std::nullopt};
    relay.attach(*f.m);
    const std::string log = captured([&] { agent::handle_message(*f.m, c.cmd, "alice", "ping", limits); });
    // For "reply then call" the prefix covers just the first line logged; the push count below
    // shows that the call's message went out too.
    EXPECT_EQ(log.rfind(c.log_start, 0), 0u) << c.name << ": " << log;
    EXPECT_EQ(relay.pushed.size(), c.pushed) << c.name;
  }
}

}  // namespace
