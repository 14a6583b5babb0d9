// A chat message that reaches this program twice (a hand-over repeated
// after its acknowledgement was lost, a send repeated after its outcome
// was unknown) is stored once and answered with the seat it has, also
// after a restart; handles that look alike under other keys are marked.
#include "messaging/receipts.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "messaging/handle.h"
#include "messaging/mailbox_delivery.h"
#include "messaging/pages.h"
#include "mtest/fixture.h"

using namespace messaging;
namespace cc = core::crypto;
using nlohmann::json;

namespace receipts_test {

const Key32 kAliceKey = mtest::identity(0x41).public_key;
const Key32 kOtherKey = mtest::identity(0x4d).public_key;

std::string msg(const std::string& from, const std::string& text, const std::string& id) {
  json op{{"op", "msg"}, {"from", from}, {"text", text}, {"ts", 5}};
  if (!id.empty()) op["id"] = id;
  return op.dump();
}

// One arrival: over a channel (no envelope) or out of the mailbox.
struct Arrival {
  bool mailbox;
  std::string envelope;  // for the mailbox
  std::string text, id;
};

std::string arrive(Messaging& m, const Arrival& a) {
  if (a.mailbox) {
    auto got = store_mailbox_message(m, "alice", msg("alice", a.text, a.id), a.envelope);
    return got ? got->coord : "error: " + got.error();
  }
  auto answer = transport_handle(m, kAliceKey, msg("alice", a.text, a.id));
  if (!answer) return "error: " + answer.error();
  return json::parse(*answer).value("stored", std::string("?"));
}

std::size_t messages_on_plane_3(mtest::Fixture& f) {
  std::size_t n = 0;
  for (const auto& at : f.app->store.lock()->keys()) n += at.c == 3;
  return n;
}

}  // namespace receipts_test

using namespace receipts_test;

TEST(Receipts, ASecondCopyIsAnsweredWithTheFirstSeat) {
  struct Case {
    const char* name;
    Arrival first, second;
    bool once;
  } cases[] = {
      {"the same envelope handed over again", {true, "e1", "hi", ""}, {true, "e1", "hi", ""}, true},
      {"a second envelope of the same message", {true, "e1", "hi", "m1"}, {true, "e2", "hi", "m1"}, true},
      {"sent again over a channel", {false, "", "hi", "m1"}, {false, "", "hi", "m1"}, true},
      {"first by the mailbox, then over a channel", {true, "e1", "hi", "m1"}, {false, "", "hi", "m1"}, true},
      {"two messages with their own identities", {false, "", "hi", "m1"}, {false, "", "hi", "m2"}, false},
      {"two messages without an identity", {false, "", "hi", ""}, {false, "", "hi", ""}, false},
      {"two envelopes without an identity", {true, "e1", "hi", ""}, {true, "e2", "hi", ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool restarted : {false, true}) {
      SCOPED_TRACE(restarted ? "after a restart" : "in one run");
      mtest::Fixture f("bob", 7);
      const std::string first = arrive(*f.m, c.first);
      ASSERT_EQ(first, "3.1.1.1");
      std::unique_ptr<Messaging> next;
      Messaging* m = f.m.get();
      if (restarted) {
        // The index is made again from the store alone.
        next = std::make_unique<Messaging>(*f.app, f.reload());
        m = next.get();
      }
      const std::string second = arrive(*m, c.second);
      EXPECT_EQ(second, c.once ? "3.1.1.1" : "3.1.1.2");
      EXPECT_EQ(messages_on_plane_3(f), c.once ? 1u : 2u);
      // No second line for a copy; one for a second message.
      std::size_t first_lines = 0, second_lines = 0;
      for (const InboxEntry& e : *m->inbox.lock()) {
        first_lines += e.coord == "3.1.1.1";
        second_lines += e.coord == "3.1.1.2";
      }
      EXPECT_LE(first_lines, 1u);
      EXPECT_EQ(second_lines, c.once ? 0u : 1u);
    }
  }
}

// Seen senders count as much as pinned ones: "аlice" (Cyrillic а) beside
// "alice" under another key marks both on every page; one key under both
// spellings is one sender and marks neither.
TEST(Receipts, LookAlikeSendersAreMarkedAgainstEachOther) {
  const std::string cyr = "\xD0\xB0lice";
  struct Case {
    const char* name;
    Key32 second_key;
    bool pinned_first;
    bool marked;
  } cases[] = {
      {"two keys, neither pinned", kOtherKey, false, true},
      {"two keys, the first pinned", kOtherKey, true, true},
      {"one key under both names", kAliceKey, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mtest::Fixture f("bob", 7);
    if (c.pinned_first) (*f.m->peers.lock())["alice"] = PeerBind{"", cc::hex_encode(kAliceKey)};
    ASSERT_TRUE(transport_handle(*f.m, kAliceKey, msg("alice", "one", "")).ok());
    ASSERT_TRUE(transport_handle(*f.m, c.second_key, msg(cyr, "two", "")).ok());
    EXPECT_EQ(look_alike_of(*f.m, "alice"), c.marked ? std::optional<std::string>(cyr) : std::nullopt);
    EXPECT_EQ(look_alike_of(*f.m, cyr), c.marked ? std::optional<std::string>("alice") : std::nullopt);
    const std::string inbox = render_inbox(*f.m), chat = render_chat(*f.m);
    for (const std::string* page : {&inbox, &chat}) {
      EXPECT_EQ(page->find("alice (looks like " + cyr + ", another sender)") != std::string::npos, c.marked);
      EXPECT_EQ(page->find(cyr + " (looks like alice, another sender)") != std::string::npos ||
                    page->find(cyr + " (unverified") != std::string::npos,
                c.marked);
    }
  }
}
