/*
 * Puts mail through the relay mailbox path and checks what is stored, how the sender is marked and
 * what follows from that. The cases call store_mailbox_message with a claimed handle and the text,
 * then read back the record and the inbox. The first two tests also hand the result and the same
 * text to agent_react_mailbox, which acts on the verdict already in the result. A pin therefore
 * has to be in place before the store call.
 */
#include "messaging/mailbox_delivery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/util.h"
#include "mtest/fixture.h"
#include "mailbox/sender_proof.h"

using namespace messaging;
namespace cc = core::crypto;
using nlohmann::json;

namespace {

const core::crypto::Ed25519Key kAliceId = mtest::identity(0x41);
const core::crypto::Ed25519Key kMalloryId = mtest::identity(0x4d);

// The guard on peers is released on return, so code called afterwards can take that lock itself.
void pin_alice(mtest::Fixture& f) {
  auto peers = f.m->peers.lock();
  (*peers)["alice"] = PeerBind{"", cc::hex_encode(kAliceId.public_key)};
}

// The inner "from" is eve while the tests deposit under other handles. The record must carry the
// depositor's handle, so eve must not show up. The ts, room and group values come back in later
// checks.
const std::string kRoomOp = R"({"from":"eve","op":"msg","text":"in the room","ts":9,"room":"r1","group":"team"})";

}  // namespace

// Who the relay says sent it is the depositor's word: only a proof made
// with the key pinned for that handle makes it that handle's message.
TEST(MailboxDelivery, OnlyAProvenSenderIsShownByName) {
  struct Case {
    const char* name;
    bool pinned;
    std::string text;
    // Expected verdict; it also decides the expected marking, group count and agent runs.
    bool verified;
  } cases[] = {
      {"signed by the pinned key", true, mailbox::sign_sealed_op(kAliceId, kRoomOp), true},
      {"no proof", true, kRoomOp, false},
      {"signed by another key", true, mailbox::sign_sealed_op(kMalloryId, kRoomOp), false},
      {"signed, but nothing pinned", false, mailbox::sign_sealed_op(kAliceId, kRoomOp), false},
      {"changed after signing", true,
       [] {
         std::string t = mailbox::sign_sealed_op(kAliceId, kRoomOp);
         // Swaps 11 bytes for 11, so the JSON stays valid and only the proof breaks. The signed
         // text must still hold the phrase readably, or replace would throw on npos.
         t.replace(t.find("in the room"), 11, "in the roon");
         return t;
       }(),
       false},
  };
  for (const Case& c : cases) {
    mtest::Fixture f("bob", 7, "agent-cmd");
    int agent_runs = 0;
    f.m->agent = [&](const std::string&, const std::string&) { ++agent_runs; };
    if (c.pinned) pin_alice(f);
    auto got = store_mailbox_message(*f.m, "alice", c.text);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error();
    EXPECT_EQ(got->verified, c.verified) << c.name;
    EXPECT_EQ(got->coord, "3.1.1.1");
    json rec = record(f, "3.1.1.1");
    EXPECT_EQ(rec["delivery"], "mailbox");
    EXPECT_EQ(rec["direction"], "in");
    EXPECT_EQ(rec["to"], "bob");
    EXPECT_EQ(rec["ts"], 9);
    EXPECT_FALSE(rec.contains("sender_pubkey"));
    // The name as the mailbox gave it, and the verdict beside it.
    EXPECT_EQ(rec["from"], "alice") << c.name;
    // No value means proven; otherwise the same wording must appear in both the record and the
    // inbox line.
    const std::optional<std::string> verdict =
        c.verified ? std::nullopt : std::optional<std::string>("\xE2\x80\x94 the relay's mailbox names this sender");
    if (c.verified) {
      EXPECT_FALSE(rec.contains("unverified")) << c.name;
    } else {
      EXPECT_EQ(rec["unverified"], *verdict) << c.name;
    }
    // Copies the inbox, so its lock ends with this statement and is not held during
    // agent_react_mailbox.
    auto inbox = *f.m->inbox.lock();
    ASSERT_EQ(inbox.size(), 1u);
    EXPECT_EQ(inbox[0].from, "alice");
    EXPECT_EQ(inbox[0].unverified, verdict) << c.name;
    EXPECT_EQ(inbox[0].kind, "in");
    EXPECT_EQ(inbox[0].room, "r1");
    // An unproven sender makes no group and wakes no agent.
    agent_react_mailbox(*f.m, *got, c.text);
    EXPECT_EQ(f.m->groups.lock()->size(), c.verified ? 1u : 0u) << c.name;
    EXPECT_EQ(agent_runs, c.verified ? 1 : 0) << c.name;
  }
}

// A mailbox sender whose name hides characters is refused whole; one that
// only looks like the pinned alice is kept unverified, waking nobody.
TEST(MailboxDelivery, HostileSenderNames) {
  struct Case {
    std::string from;
    bool refused;
  };
  // The last name needs its explicit length of 6, since a plain literal would stop at the NUL and
  // become "ali".
  const Case cases[] = {
      {"Alice", false},
      {"alice ", false},
      {"\xD0\xB0lice", false},         // Cyrillic a
      {"\xCE\xB1lice", false},         // Greek alpha
      {"al\xE2\x80\x8B" "ice", true},    // zero-width space
      {"alice\xE2\x80\x8F", true},      // right-to-left mark
      {std::string("ali\0ce", 6), true},
  };
  for (const Case& c : cases) {
    mtest::Fixture f("bob", 7, "agent-cmd");
    int agent_runs = 0;
    f.m->agent = [&](const std::string&, const std::string&) { ++agent_runs; };
    pin_alice(f);
    // Signed with alice's own key: still not hers under another name.
    const std::string text = mailbox::sign_sealed_op(kAliceId, kRoomOp);
    auto got = store_mailbox_message(*f.m, c.from, text);
    if (c.refused) {
      ASSERT_FALSE(got.ok()) << c.from;
      EXPECT_NE(got.error().find("a handle may not hold control, format or invisible characters"), std::string::npos)
          << got.error();
      EXPECT_TRUE(f.m->inbox.lock()->empty());
      // A refused result holds no value, so the checks below must not read it.
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.from << ": " << got.error();
    EXPECT_FALSE(got->verified) << c.from;
    // The name is kept byte for byte: "alice " keeps its trailing space and so misses the pin for
    // "alice".
    EXPECT_EQ(record(f, got->coord)["from"], c.from);
    EXPECT_TRUE(record(f, got->coord).contains("unverified")) << c.from;
    agent_react_mailbox(*f.m, *got, text);
    EXPECT_EQ(agent_runs, 0) << c.from;
    EXPECT_TRUE(f.m->groups.lock()->empty()) << c.from;
  }
}

TEST(MailboxDelivery, ReadsTheSealedTextDefensively) {
  mtest::Fixture f("bob");
  auto bad = store_mailbox_message(*f.m, "alice", "not json");
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 matches only a prefix, leaving the detail after it free.
  EXPECT_EQ(bad.error().rfind("the mail is not JSON: ", 0), 0u);
  EXPECT_TRUE(f.m->inbox.lock()->empty());

  struct Case {
    std::string text;
    std::string want_text;
    // True where ts is missing or not a non-negative whole number, such as -1, 1.5 or "7"; the
    // time of storing is used instead. An array is valid JSON, so it is stored too, with empty
    // text.
    bool ts_is_now;
  } cases[] = {
      {R"({"ts":-1,"text":"a"})", "a", true},
      {R"({"ts":1.5,"text":"b"})", "b", true},
      {R"({"ts":"7","text":"c"})", "c", true},
      {R"({"ts":7})", "", false},
      {R"([1,2])", "", true},
  };
  // Taken before the first store, so it is a lower bound even when a store falls in the same
  // second.
  const std::uint64_t before = core::now_secs();
  for (const Case& c : cases) {
    auto got = store_mailbox_message(*f.m, "?", c.text);
    ASSERT_TRUE(got.ok()) << c.text;
    json rec = record(f, got->coord);
    EXPECT_EQ(rec["text"], c.want_text) << c.text;
    if (c.ts_is_now) {
      EXPECT_GE(rec["ts"].get<std::uint64_t>(), before) << c.text;
    } else {
      EXPECT_EQ(rec["ts"], 7);
    }
  }
}
