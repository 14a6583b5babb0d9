// The key a send trusts and the group send, over a real store and fake
// relay hooks that record every question and push.
#include "messaging/send.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/util.h"
#include "mtest/fixture.h"
#include "tovustore/fault.h"

using namespace messaging;
namespace cc = core::crypto;
using nlohmann::json;

namespace {

// The tests send as alice with seed 0x41, so these seeds give three other people.
const Key32 kBob = mtest::identity(0x42).public_key;
const Key32 kCarol = mtest::identity(0x43).public_key;
const Key32 kDave = mtest::identity(0x44).public_key;
// The path after the port is what makes this a relay address; a plain host:port is refused as one.
// The hooks below answer in its place.
const std::string kRelay = "127.0.0.1:9/relay";
// What a receiving program answers a stored message.
constexpr const char* kStoredAnswer = "{\"ok\":true,\"seq\":7,\"stored\":\"3.1.1.1\"}";

// Gives the handle a lookup should have been asked for: " bob " starts at 1 and ends at 3, which
// leaves three characters. A blank text has no first character to start from and gives an empty
// string.
std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\n");
  return b == std::string::npos ? "" : s.substr(b, s.find_last_not_of(" \t\n") - b + 1);
}

// Turns a key's hex into its other spelling, to show that keys are compared by value and not by
// letter case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One push as the hook received it: route is the relay address used, op the JSON text, and pin the
// key the receiver is expected to hold.
struct Push {
  std::string route, to, op;
  Key32 pin;
};

// A relay that knows the handles in `bindings`, fails the lookups and
// pushes of the handles in `down`, and records what it was asked.
struct FakeRelay {
  std::map<std::string, RelayBinding> bindings;
  std::set<std::string> down;
  std::map<std::string, core::Result<std::string>> answers;  // in place of a delivery
  std::vector<std::pair<std::string, std::string>> lookups;  // (relay, handle)
  std::vector<Push> pushes;

  // The hooks hold a pointer to this object, so it must stay alive and in place while sends run.
  // They read its maps at each call.
  void install(Messaging& m) {
    m.relay.lookup_handle = [this](const std::string& relay,
                                   const std::string& handle) -> core::Result<std::optional<RelayBinding>> {
      // Noted before the outcome is chosen, so failed lookups are counted as well.
      lookups.emplace_back(relay, handle);
      // A failing lookup is chosen by this one handle. The set of down handles is read by the push
      // hook alone, which lets "gone" be found first and fail afterwards.
      if (handle == "down-lookup") return core::fail("connection refused");
      auto it = bindings.find(handle);
      // No record is a successful answer with nothing in it. Callers must tell it from a failed
      // lookup: a single send gives status 400 for the first and 502 for the second.
      if (it == bindings.end()) return std::optional<RelayBinding>{};
      return std::optional<RelayBinding>{it->second};
    };
    m.relay.push_via_relay = [this](const std::string& relay, const cc::Ed25519Key&, const std::string&,
                                    const std::string& to, const Key32& pin,
                                    const std::string& op) -> core::Result<std::string> {
      // Counts attempts, not deliveries, because the failure is decided after this line.
      pushes.push_back(Push{relay, to, op, pin});
      if (down.count(to)) return core::fail("the circuit closed");
      // A handle in down fails even if it has an answer here; a handle in neither gets the stored
      // answer.
      if (auto it = answers.find(to); it != answers.end()) return it->second;
      return std::string(kStoredAnswer);
    };
  }
};

// Changes only the map in memory and takes the key text as it is, so a test can plant upper-case
// or unreadable keys.
void pin_binding(Messaging& m, const std::string& handle, const std::string& peer, const std::string& key_hex) {
  (*m.peers.lock())[handle] = PeerBind{peer, key_hex};
}

}  // namespace

// The order of trust is a typed pin, then the relay's record, which must agree with a key already
// bound. Each refusal has its own status and text.
TEST(ResolvePin, TypedPinWinsElseTheRelayRecordUnlessTheBoundKeyDiffers) {
  const std::string bob = cc::hex_encode(kBob), carol = cc::hex_encode(kCarol);
  const std::string no_relay =
      "a send without a pin needs a relay address (host:port/path) so the relay can look the handle up";
  struct Case {
    std::string name, to, peer, pin;
    std::optional<std::string> bound;  // bob's pinned key, when any
    int status;                        // 0 success
    std::string text_prefix;           // the error, or the key's hex on success
    std::optional<std::string> asked;  // the relay the lookup went to
  };
  // In the first case bob is bound to his own key but carol's is typed: the typed one is used and
  // no lookup is made. A pin of blanks counts as no pin. The relay comes from the peer field if
  // that is filled, otherwise from the fixture's own relay, and a peer without a path is refused
  // instead of falling back.
  const std::vector<Case> cases = {
      {"typed pin with spaces", "bob", "", "  " + carol + "\n", bob, 0, carol, std::nullopt},
      {"typed pin that is not hex", "bob", "", "zz", std::nullopt, 400, "the pin is wrong: ", std::nullopt},
      {"blank pin, relay record", " bob ", "", "   ", std::nullopt, 0, bob, kRelay},
      {"peer relay wins over reach", "bob", " h:2/r ", "", std::nullopt, 0, bob, "h:2/r"},
      {"host:port is no relay", "bob", "127.0.0.1:7", "", std::nullopt, 400, no_relay, std::nullopt},
      {"bound key in other case", "bob", "", "", upper(bob), 0, bob, kRelay},
      {"bound key differs", "bob", "", "", carol, 400,
       "the relay's rendezvous record for this handle now names a different key than this app already knows "
       "\xE2\x80\x94 refusing; the key changed",
       kRelay},
      {"no record", "nobody", "", "", std::nullopt, 400,
       "the relay has no rendezvous record for that handle; ask the person for their fingerprint", kRelay},
      {"record is not a key", "broken", "", "", std::nullopt, 400, "the relay's answer is not a key: ", kRelay},
      {"relay down", "down-lookup", "", "", std::nullopt, 502,
       "the relay could not answer the lookup: connection refused", kRelay},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last argument is the program's own relay, used when a case names no peer.
    mtest::Fixture f("alice", 0x41, std::nullopt, kRelay);
    FakeRelay relay;
    relay.bindings["bob"] = RelayBinding{bob, 1, std::nullopt};
    relay.bindings["broken"] = RelayBinding{"12ab", 1, std::nullopt};
    relay.install(*f.m);
    if (c.bound) pin_binding(*f.m, "bob", kRelay, *c.bound);
    const std::string before = f.snapshot();

    auto r = resolve_pin_for_send(*f.m, c.to, c.peer, c.pin);
    if (c.status == 0) {
      // The text after the check is evaluated only on failure, when the result does hold a
      // PinError. Reading it on success would throw.
      ASSERT_TRUE(std::holds_alternative<Pin>(r)) << std::get<PinError>(r).text;
      EXPECT_EQ(cc::hex_encode(std::get<Pin>(r).key), c.text_prefix);
    } else {
      ASSERT_TRUE(std::holds_alternative<PinError>(r));
      EXPECT_EQ(std::get<PinError>(r).status, c.status);
      // Finds the text only at position 0, so this checks the start. Some errors go on with the
      // parser's own words, which the table leaves out.
      EXPECT_EQ(std::get<PinError>(r).text.rfind(c.text_prefix, 0), 0u) << std::get<PinError>(r).text;
    }
    // One lookup at most, and with the handle trimmed: " bob " is asked for as "bob". Cases
    // settled without the relay must not ask it at all.
    if (c.asked) {
      ASSERT_EQ(relay.lookups.size(), 1u);
      EXPECT_EQ(relay.lookups[0].first, *c.asked);
      EXPECT_EQ(relay.lookups[0].second, trimmed(c.to));
    } else {
      EXPECT_TRUE(relay.lookups.empty());
    }
    // It writes nothing: the binding is the caller's to make.
    EXPECT_EQ(f.snapshot(), before);
    // A key learned from the relay is not bound here; only a binding the case planted is present.
    EXPECT_EQ(f.m->peers.lock()->count("bob"), c.bound ? 1u : 0u);
  }
}

// The fixture gets no relay address here. The whole send is refused before any member is handled,
// so there are no single outcomes to return.
TEST(GroupSend, WithoutARelayNothingIsSentOrStored) {
  mtest::Fixture f("alice", 0x41);
  FakeRelay relay;
  relay.install(*f.m);
  const std::string before = f.snapshot();
  auto r = send_group_message(*f.m, GroupRecord{"g1", "crew", {"bob", "alice"}}, "hi");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "a group send needs a relay (--reach host:port/path): every member is looked up and delivered through it");
  EXPECT_TRUE(relay.lookups.empty());
  EXPECT_TRUE(relay.pushes.empty());
  EXPECT_EQ(f.snapshot(), before);
  EXPECT_TRUE(f.m->inbox.lock()->empty());
}

// Every kind of member in one group: the outcomes keep member order, a
// bound key is used without a lookup, a failed push keeps the old binding,
// and one copy with one inbox line is kept whatever the outcomes were.
TEST(GroupSend, EachMemberHasItsOutcomeAndOneCopyIsKept) {
  mtest::Fixture f("alice", 0x41, std::nullopt, kRelay);
  FakeRelay relay;
  relay.bindings["dave"] = RelayBinding{cc::hex_encode(kDave), 1, std::nullopt};
  relay.bindings["broken"] = RelayBinding{"not a key", 1, std::nullopt};
  // This record can be read, so the lookup succeeds and only the push fails. That separates a
  // failed delivery from an unreachable member.
  relay.bindings["gone"] = RelayBinding{cc::hex_encode(kBob), 1, std::nullopt};
  relay.down = {"gone", "carol-down"};
  relay.install(*f.m);
  // The upper-case key and the other relay show two things at once: the push must follow the
  // binding's own route, and the binding is written again in lower case after delivery.
  pin_binding(*f.m, "carol", "h:3/other", upper(cc::hex_encode(kCarol)));
  pin_binding(*f.m, "carol-down", "h:3/other", cc::hex_encode(kCarol));
  // An unreadable bound key fails the member. The relay is not asked for a replacement, since that
  // would let its answer override a key already known.
  pin_binding(*f.m, "frank", kRelay, "xyz");

  // Twelve entries give nine outcomes: alice is the sender and the two blank names are skipped. "
  // dave " is trimmed, and carol, listed twice, is pushed to twice with an outcome for each.
  const GroupRecord g{"g7", "crew",
                      {"alice", " ", "carol", " dave ", "erin", "broken", "down-lookup", "frank", "carol-down", "gone",
                       "carol", ""}};
  auto r = send_group_message(*f.m, g, "hello crew");
  ASSERT_TRUE(r.ok()) << r.error();
  const GroupOutcomes want = {
      {"carol", true, "delivered"},
      {"dave", true, "delivered"},
      {"erin", false, "not reachable (no relay record)"},
      {"broken", false, "not reachable (the relay's answer is not a key: " + parse_pubkey_hex("not a key").error() + ")"},
      {"down-lookup", false, "not reachable (the relay could not answer the lookup: connection refused)"},
      {"frank", false, "known key is unreadable: " + parse_pubkey_hex("xyz").error()},
      {"carol-down", false, "not sent (the circuit closed)"},
      {"gone", false, "not sent (the circuit closed)"},
      {"carol", true, "delivered"},
  };
  EXPECT_EQ(*r, want);

  // Only unbound members were looked up, each at the home relay.
  std::vector<std::pair<std::string, std::string>> asked = {
      {kRelay, "dave"}, {kRelay, "erin"}, {kRelay, "broken"}, {kRelay, "down-lookup"}, {kRelay, "gone"}};
  EXPECT_EQ(relay.lookups, asked);
  // A bound member goes by its binding, the rest through the home relay.
  ASSERT_EQ(relay.pushes.size(), 5u);
  // The five attempts are carol, dave, carol-down, gone and carol again. The other four members
  // failed before a push.
  EXPECT_EQ(relay.pushes[0].route, "h:3/other");
  EXPECT_EQ(relay.pushes[0].pin, kCarol);
  EXPECT_EQ(relay.pushes[1].route, kRelay);
  EXPECT_EQ(relay.pushes[1].to, "dave");
  EXPECT_EQ(relay.pushes[1].pin, kDave);
  json op = json::parse(relay.pushes[1].op);
  json first = json::parse(relay.pushes[0].op);
  EXPECT_EQ(first["to"], "carol");
  // With the receiver made equal, both ops must match completely, so the id and the time are made
  // once for the group and not for each member.
  first["to"] = "dave";
  EXPECT_EQ(op, first) << relay.pushes[1].op;
  EXPECT_EQ(op["op"], "msg");
  EXPECT_EQ(op["from"], "alice");
  EXPECT_EQ(op["text"], "hello crew");
  EXPECT_EQ(op["room"], "g7");
  EXPECT_EQ(op["group"], "crew");
  // The eight keys are op, from, to, text, ts, room, group and id.
  EXPECT_EQ(op.size(), 8u);
  EXPECT_EQ(op["id"].get<std::string>().size(), 32u);

  // Delivered members are bound by the route used, in lower-case hex;
  // failed ones keep what they had; the rest stay unbound.
  const PeerMap peers = *f.m->peers.lock();
  EXPECT_EQ(peers.at("carol"), (PeerBind{"h:3/other", cc::hex_encode(kCarol)}));
  EXPECT_EQ(peers.at("dave"), (PeerBind{kRelay, cc::hex_encode(kDave)}));
  EXPECT_EQ(peers.at("carol-down"), (PeerBind{"h:3/other", cc::hex_encode(kCarol)}));
  EXPECT_EQ(peers.at("frank"), (PeerBind{kRelay, "xyz"}));
  // The relay gave a key for this handle, but nothing was delivered, so no binding may be left
  // behind.
  EXPECT_EQ(peers.count("gone"), 0u);
  EXPECT_EQ(peers.count("erin"), 0u);
  // The bindings of carol-down and frank were planted in memory only, yet they come back from the
  // store: the whole map is saved, not just the members reached.
  EXPECT_EQ(f.reload().peers, peers);

  json rec = record(f, "3.1.1.1");
  EXPECT_EQ(rec["type"], "tovu-message");
  EXPECT_EQ(rec["direction"], "sent");
  EXPECT_EQ(rec["from"], "alice");
  // The record names only the members reached, the others with why.
  EXPECT_EQ(rec["to"], "carol, dave, carol");
  // The group's list is kept as given, blanks and own handle included, which is why it ends in a
  // comma and a space.
  EXPECT_EQ(rec["members"], "alice,  , carol,  dave , erin, broken, down-lookup, frank, carol-down, gone, carol, ");
  EXPECT_EQ(rec["undelivered"], undelivered_text(*r));
  // Three pushes arrived, with carol counted twice. The total of nine leaves out the skipped
  // names.
  EXPECT_EQ(group_summary(*r), "sent to 3 of 9 members; " + undelivered_text(*r));
  EXPECT_EQ(rec["ts"], op["ts"]);
  EXPECT_EQ(rec["room"], "g7");
  EXPECT_EQ(rec["group"], "crew");
  // The next seat is empty: five pushes still make one stored copy.
  EXPECT_TRUE(record(f, "3.1.1.2").is_null());
  const Inbox inbox = *f.m->inbox.lock();
  ASSERT_EQ(inbox.size(), 1u);
  EXPECT_EQ(inbox[0].kind, "sent");
  EXPECT_EQ(inbox[0].coord, "3.1.1.1");
  EXPECT_EQ(inbox[0].to, rec["to"].get<std::string>());
  EXPECT_EQ(inbox[0].undelivered, rec["undelivered"].get<std::string>());
  EXPECT_EQ(inbox[0].room, "g7");
  EXPECT_EQ(inbox[0].group, "crew");
  auto store = f.app->store.lock();
  // The inbox line carries the hash of the record's bytes as stored, so the two can be matched
  // later.
  EXPECT_EQ(inbox[0].sha256, cc::sha256_hex(store->get_record(*core::parse_coord("3.1.1.1"))->second));
}

// With nobody else in the group there are no outcomes and no failure, and the copy is kept. This
// differs from a group with other members of whom none was reached.
TEST(GroupSend, OnlyOurselvesStillKeepsTheCopy) {
  mtest::Fixture f("alice", 0x41, std::nullopt, kRelay);
  FakeRelay relay;
  relay.install(*f.m);
  auto r = send_group_message(*f.m, GroupRecord{"g1", "solo", {"alice", "  ", ""}}, "note to self");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(relay.lookups.empty());
  EXPECT_TRUE(relay.pushes.empty());
  EXPECT_EQ(record(f, "3.1.1.1")["text"], "note to self");
  EXPECT_EQ(f.m->inbox.lock()->size(), 1u);
}

// The text alone is 1100 characters, and the op around it adds more. The size is a failure of the
// member and not of the call, so the send itself returns ok, and without a delivery bob is not
// bound.
TEST(GroupSend, ATextTooLongForOneCellFailsEachMemberWithoutAPush) {
  mtest::Fixture f("alice", 0x41, std::nullopt, kRelay);
  FakeRelay relay;
  relay.bindings["bob"] = RelayBinding{cc::hex_encode(kBob), 1, std::nullopt};
  relay.install(*f.m);
  auto r = send_group_message(*f.m, GroupRecord{"g1", "crew", {"bob", "alice"}}, std::string(1100, 'x'));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, (GroupOutcomes{{"bob", false, "not sent (op too large for one cell)"}}));
  EXPECT_TRUE(relay.pushes.empty());
  EXPECT_EQ(f.m->peers.lock()->count("bob"), 0u);
}

// Once the peer has the message, a failing store must not turn the
// outcome into "not sent" (the user would send it again): the send
// succeeds with the local failure named, and the binding is still made.
TEST(SendMessage, ADeliveredMessageWhoseCopyFailsIsStillDelivered) {
  namespace td = tovustore::durable;
  mtest::Fixture f("alice", 0x41, std::nullopt, kRelay);
  FakeRelay relay;
  relay.install(*f.m);
  // The dot keeps the prefix to files named "store." and something, so writes elsewhere in the
  // directory are not failed.
  const std::string image = f.dir + "/store.";
  // Fails writes and syncs of the store's files with an I/O error and leaves other operations at
  // the default action. The prefix is captured by value, so the hook does not depend on the local
  // variable.
  td::set_fault_hook([image](td::FileOp op, const std::string& path, std::size_t) {
    td::FaultAction a;
    if ((op == td::FileOp::Write || op == td::FileOp::Sync) && path.rfind(image, 0) == 0) a.fail_errno = EIO;
    return a;
  });
  auto r = send_message(*f.m, "bob", "", kBob, "hello");
  // The hook is global, so it is removed before the first ASSERT. A failed ASSERT leaves the test
  // at once and would pass the faults on to later tests.
  td::set_fault_hook(nullptr);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->note, kStoredAnswer);
  // An empty coord says that no copy has a seat. The reason is in local_error, while note still
  // holds the peer's answer unchanged.
  EXPECT_TRUE(r->coord.empty());
  ASSERT_TRUE(r->local_error.has_value());
  EXPECT_FALSE(r->local_error->empty());
  ASSERT_EQ(relay.pushes.size(), 1u);
  EXPECT_EQ(relay.pushes[0].route, kRelay);
  // The push went through the program's own relay, but the binding keeps the empty address the
  // caller gave. A group send binds the route it used instead.
  EXPECT_EQ(f.m->peers.lock()->at("bob"), (PeerBind{"", cc::hex_encode(kBob)}));
  // No inbox line may point to a copy that was not stored.
  EXPECT_TRUE(f.m->inbox.lock()->empty());
}

// What a pushed member's answer means, in words; a group that reached
// nobody keeps no copy.
TEST(GroupSend, EachAnswerIsToldInWords) {
  struct Case {
    const char* name;
    core::Result<std::string> answer;
    MemberOutcome want;
  };
  // A message left in the mailbox counts as reached, though the person does not have it yet. A
  // refusal arrives as a successful push whose JSON says ok is false, so the answer must be read.
  // The unknown error kind gets its own wording, because "not sent" would invite a second send of
  // a message that may still arrive.
  const std::vector<Case> cases = {
      {"a stored message", std::string(kStoredAnswer), {"bob", true, "delivered"}},
      {"the relay's mailbox",
       std::string("left in the relay's mailbox for bob: it expires at 9 (unix seconds), and the relay only hands it "
                   "over to that handle"),
       {"bob", true, "left in the relay's mailbox until they connect"}},
      {"a refusal", std::string("{\"code\":\"bad-from\",\"ok\":false}"), {"bob", false, "refused by their program: bad-from"}},
      {"no answer after the message left", core::fail(core::ErrorKind::unknown, "reading: the connection closed early"),
       {"bob", false,
        "outcome unknown, the connection ended after the message left (reading: the connection closed early); it may "
        "still arrive"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mtest::Fixture f("alice", 0x41, std::nullopt, kRelay);
    FakeRelay relay;
    relay.bindings["bob"] = RelayBinding{cc::hex_encode(kBob), 1, std::nullopt};
    relay.answers.emplace("bob", c.answer);
    relay.install(*f.m);
    auto r = send_group_message(*f.m, GroupRecord{"g1", "crew", {"bob", "alice"}}, "hi");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, GroupOutcomes{c.want});
    const bool kept = !record(f, "3.1.1.1").is_null();
    // The copy and its inbox line go together with reaching somebody. An unknown outcome counts as
    // not reached here, so nothing is kept for it.
    EXPECT_EQ(kept, c.want.reached);
    EXPECT_EQ(f.m->inbox.lock()->size(), c.want.reached ? 1u : 0u);
    // The word follows the total: one member here, against "3 of 9 members" in the larger group
    // above.
    EXPECT_EQ(group_summary(*r), c.want.reached ? "sent to 1 of 1 member"
                                                : "not sent to any of the 1 member; nothing was kept; bob: " + c.want.note);
  }
}
