// One relay and two headless programs on loopback, all real processes:
// registration, a message found by handle and carried through a circuit,
// the relay's mailbox while the receiver is away and its hand-over when it
// comes back, the relay answers of GET /peers, the relay settings page, a
// prompt stop of the relay client's threads, the agent's reply and call
// through the relay, and a group whose message makes the member's room.
#include <gtest/gtest.h>
#include <filesystem>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "core/crypto/ed25519.h"
#include "core/proc/proc.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/program.h"
#include "testsupport/relay_trio.h"
#include "testsupport/temp_dir.h"
#include "programs.h"
#include "transport/relay_frame.h"
#include "transport/relay_listen.h"
#include "transport/ws.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Answer;
using testsupport::eventually;
using testsupport::free_port;
using testsupport::Program;
using testsupport::slurp;
using relay_programs::envelopes;
using relay_programs::offline_at;

json raw(const Program& p, const std::string& coord) {
  return json::parse(p.get("/raw?coord=" + coord).body, nullptr, false);
}

std::unique_ptr<Program> program(const fs::path& dir, std::vector<std::string> args) {
  return std::make_unique<Program>(TOVU_ZEDAZUR_BIN, dir.string(), std::move(args));
}

class RelayAndTwo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path;
    auto t = testsupport::start_relay_trio(TOVU_ZEDAZUR_BIN, dir_.string());
    ASSERT_TRUE(t.ok()) << t.error();
    reach_ = t->reach;
    box_ = t->box;
    relay_ = std::move(t->relay);
    alice_ = std::move(t->alice);
    bob_ = std::move(t->bob);
  }
  void TearDown() override {
    bob_.reset();
    alice_.reset();
    relay_.reset();
  }

  testsupport::TempDir tmp_{"tovu-relayc"};
  fs::path dir_, box_;
  std::string reach_;
  std::unique_ptr<Program> relay_, alice_, bob_;
};

}  // namespace

TEST_F(RelayAndTwo, ByHandleThroughACircuitThenThroughTheMailbox) {
  // No peer and no pin: the relay's rendezvous record gives bob's key.
  Answer hi = alice_->post("/compose", {{"to", "bob"}, {"text", "hi"}});
  ASSERT_EQ(hi.status, 200) << hi.body << alice_->log();
  EXPECT_NE(hi.body.find("first contact; verify the fingerprint out of band"), std::string::npos) << hi.body;
  json got = raw(*bob_, "3.1.1.1");
  EXPECT_EQ(got["text"], "hi");
  EXPECT_EQ(got["direction"], "in");
  EXPECT_EQ(got["from"], "alice");
  EXPECT_EQ(got["sender_pubkey"], alice_->pubkey());

  // bob answers once, so bob now pins alice's key.
  ASSERT_EQ(bob_->post("/compose", {{"to", "alice"}, {"text", "hey"}}).status, 200);

  ASSERT_EQ(bob_->stop(), 0) << bob_->log();
  // Its registration connection and the circuit threads ended in time.
  EXPECT_EQ(bob_->count_log("still busy at the stop deadline"), 0u) << bob_->log();
  EXPECT_TRUE(eventually([&] { return offline_at(*alice_, "bob"); }));
  Answer later = alice_->post("/compose", {{"to", "bob"}, {"text", "later"}});
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_NE(later.body.find("relay&#39;s mailbox for bob: it expires at "), std::string::npos) << later.body;
  EXPECT_EQ(envelopes(box_), 1u);

  // Someone who once saw bob register sends the same bytes again (its
  // signature is deterministic, so these are exactly the bytes bob's
  // client sent), acknowledges the held envelope by its id, and answers
  // the challenge with a signature it does not have. It is answered as an
  // old client expects and then closed: no envelope, nothing deleted.
  {
    auto seed = core::crypto::hex_decode(std::string(base::trim(slurp(fs::path(bob_->store()) / "id.key"))));
    ASSERT_TRUE(seed.ok());
    auto bob_key = *core::crypto::ed25519_from_seed(*seed);
    auto recorded = *transport::registration_payload("bob", bob_key);
    auto target = transport::ws_target(reach_);
    auto c = transport::ws_connect(target.host, target.port, target.path);
    ASSERT_TRUE(c.ok()) << c.error();
    ASSERT_TRUE(transport::write_relay_frame(c->writer, 1, recorded));
    std::string held;
    for (const auto& e : fs::directory_iterator(box_))
      if (e.path().extension() == ".json" && e.path().stem().string().size() == 32) held = e.path().stem().string();
    ASSERT_TRUE(transport::write_relay_frame(c->writer, 12, core::crypto::as_bytes(json{{"id", held}}.dump())));
    ASSERT_TRUE(transport::write_relay_frame(c->writer, 30, transport::Bytes(64, 0)));
    std::vector<int> kinds;
    c->reader.timeouts.each = std::chrono::seconds(20);
    for (auto f = transport::read_relay_frame(c->reader); f.ok(); f = transport::read_relay_frame(c->reader))
      kinds.push_back(f->kind);
    EXPECT_EQ(kinds, (std::vector<int>{2, 29}));
    EXPECT_TRUE(relay_->wait_log("tovu-contact: relay: the registration proof does not verify")) << relay_->log();
    EXPECT_EQ(envelopes(box_), 1u);
  }

  ASSERT_TRUE(bob_->restart());
  ASSERT_TRUE(bob_->wait_log("tovu-contact: mailbox: message from alice written at 3.1.1.3")) << bob_->log();
  EXPECT_TRUE(relay_->wait_log("mailbox handed over for bob")) << relay_->log();
  EXPECT_TRUE(eventually([&] { return envelopes(box_) == 0; }));
  json kept = raw(*bob_, "3.1.1.3");
  EXPECT_EQ(kept["text"], "later");
  EXPECT_EQ(kept["delivery"], "mailbox");
  // The envelope carried alice's proof for the key bob pinned.
  EXPECT_EQ(kept["from"], "alice");
}

TEST_F(RelayAndTwo, PeersAnswersFromTheRelayAndSettingsAreSaved) {
  json p = json::parse(alice_->get("/peers?to=bob").body, nullptr, false);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["pubkey"], bob_->pubkey());
  EXPECT_EQ(p["peer"], reach_);
  EXPECT_TRUE(p["reach"].is_null());
  EXPECT_EQ(p["source"], "relay-rendezvous");
  EXPECT_EQ(p["online"], true);
  json none = json::parse(alice_->get("/peers?to=nobody").body, nullptr, false);
  EXPECT_EQ(none["ok"], false);
  EXPECT_EQ(none["to"], "nobody");

  Answer page = alice_->get("/relay");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("value=\"" + reach_ + "\""), std::string::npos);
  Answer saved = alice_->post("/relay/settings", {{"reach", "  h:1/r, \"q\":2/r  "}});
  ASSERT_EQ(saved.status, 200);
  EXPECT_NE(saved.body.find("saved \xE2\x80\x94 restart TOVU Zedazur and it will use this relay"), std::string::npos);
  EXPECT_EQ(slurp(fs::path(alice_->store()) / "settings.json"), R"({"reach":"h:1/r, \"q\":2/r"})");
  // The running program keeps its relay.
  EXPECT_NE(saved.body.find("value=\"" + reach_ + "\""), std::string::npos);
  Answer cleared = alice_->post("/relay/settings", {{"reach", " "}});
  EXPECT_NE(cleared.body.find("relay settings cleared"), std::string::npos);
  EXPECT_EQ(slurp(fs::path(alice_->store()) / "settings.json"), "{}");
}

// The agent answers through the relay: bob's agent replies "pong" to a
// "ping" and asks for a call, which alice's program (an agent set: calls
// are taken unanswered, with synthetic media for a caller not allowed)
// takes.
TEST_F(RelayAndTwo, TheAgentRepliesAndCallsThroughTheRelay) {
  const std::vector<std::string> no_audio{"TOVU_ZEDAZUR_NO_AUDIO=1"};
  alice_.reset();
  bob_.reset();
  alice_ = std::make_unique<Program>(TOVU_ZEDAZUR_BIN, (dir_ / "alice").string(),
                                     std::vector<std::string>{"--handle", "alice", "--reach", reach_, "--agent-cmd", "true"},
                                     no_audio);
  bob_ = std::make_unique<Program>(
      TOVU_ZEDAZUR_BIN, (dir_ / "bob").string(),
      std::vector<std::string>{"--handle", "bob", "--reach", reach_, "--agent-cmd",
                               R"(printf '{"reply":"pong"}\n{"call":"alice","secs":1}\n')"},
      no_audio);
  ASSERT_TRUE(alice_->wait_log("registered as alice at the relay " + reach_)) << alice_->log();
  ASSERT_TRUE(bob_->wait_log("registered as bob at the relay " + reach_)) << bob_->log();

  ASSERT_EQ(alice_->post("/compose", {{"to", "bob"}, {"text", "ping"}}).status, 200);
  ASSERT_TRUE(bob_->wait_log("agent: replied to alice (own copy at 3.1.1.")) << bob_->log();
  EXPECT_TRUE(eventually([&] {
    return alice_->get("/inbox").body.find("[in]</span> from <strong>bob</strong>: pong") != std::string::npos;
  }));
  ASSERT_TRUE(bob_->wait_log("agent: called alice (voice, 1s): accepted=true frames_heard=50", std::chrono::seconds(40)))
      << bob_->log();
  // The reply is an ordinary message: alice's agent ran on it and said nothing.
  EXPECT_EQ(alice_->count_log("agent: replied"), 0u) << alice_->log();
}

// A group made on alice's side reaches bob through the relay, and bob's
// program makes the room on its side with both members.
TEST_F(RelayAndTwo, AGroupMessageMakesTheRoomOnTheMembersSide) {
  const std::string id = relay_programs::make_group(*alice_, "team", "bob");
  ASSERT_FALSE(id.empty());
  Answer sent = alice_->post("/room", {{"id", id}, {"text", "hello team"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_NE(sent.body.find("sent to 1 of 1 member<ul>"), std::string::npos) << sent.body;

  Answer groups = bob_->get("/groups");
  ASSERT_EQ(groups.status, 200);
  EXPECT_NE(groups.body.find("/room?id=" + id + "\">team</a>"), std::string::npos) << groups.body;
  std::smatch members;
  ASSERT_TRUE(std::regex_search(groups.body, members, std::regex("2 member\\(s\\): (.*?)</span></li>"))) << groups.body;
  const std::string shown = std::regex_replace(members[1].str(), std::regex("<span[^>]*></span>"), "");
  EXPECT_EQ(shown, "alice, bob");
  EXPECT_NE(bob_->get("/room?id=" + id).body.find("hello team"), std::string::npos);
}

// A group of three other members through the relay: bob is online (a
// circuit), carol is registered but away (the relay's mailbox; she wrote
// to alice once, so she pins alice's key and takes the mailbox copy as
// alice's), dave has no rendezvous record. Alice keeps one "sent" copy and one inbox line for
// the whole send; bob and carol each get their own copy with the room,
// and carol's arrives when she comes back. A second send goes to the now
// bound members without asking the relay for their keys.
TEST_F(RelayAndTwo, AGroupSendReachesEachMemberAndKeepsOneCopyOnTheSender) {
  auto carol = program(dir_ / "carol", {"--handle", "carol", "--reach", reach_});
  ASSERT_TRUE(carol->wait_log("registered as carol at the relay " + reach_)) << carol->log();
  ASSERT_EQ(carol->post("/compose", {{"to", "alice"}, {"text", "hi"}}).status, 200);
  ASSERT_EQ(carol->stop(), 0) << carol->log();
  ASSERT_TRUE(eventually([&] { return offline_at(*alice_, "carol"); }));

  const std::string room = relay_programs::make_group(*alice_, "crew", "bob, carol dave");
  ASSERT_FALSE(room.empty());

  Answer sent = alice_->post("/room", {{"id", room}, {"text", "hello crew"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::smatch items;
  ASSERT_TRUE(std::regex_search(sent.body, items,
                                std::regex("sent to 2 of 3 members; dave: not reachable \\(no relay record\\)"
                                           "<ul><li><code>bob</code> \xE2\x80\x94 ([^<]*)</li>"
                                           "<li><code>carol</code> \xE2\x80\x94 ([^<]*)</li>"
                                           "<li><code>dave</code> \xE2\x80\x94 ([^<]*)</li></ul>")))
      << sent.body;
  EXPECT_EQ(items[1].str(), "delivered");
  EXPECT_EQ(items[2].str(), "left in the relay&#39;s mailbox until they connect");
  EXPECT_EQ(items[3].str(), "not reachable (no relay record)");
  EXPECT_EQ(envelopes(box_), 1u);

  // One stored copy on alice's side, addressed to the members it reached.
  json copy = raw(*alice_, "3.1.1.2");
  EXPECT_EQ(copy["type"], "tovu-message");
  EXPECT_EQ(copy["direction"], "sent");
  EXPECT_EQ(copy["from"], "alice");
  EXPECT_EQ(copy["to"], "bob, carol");
  EXPECT_EQ(copy["members"], "bob, carol, dave, alice");
  EXPECT_EQ(copy["undelivered"], "dave: not reachable (no relay record)");
  EXPECT_EQ(copy["text"], "hello crew");
  EXPECT_EQ(copy["room"], room);
  EXPECT_EQ(copy["group"], "crew");
  EXPECT_EQ(alice_->get("/raw?coord=3.1.1.3").status, 404);
  const std::string line =
      "[sent]</span> to <strong>bob, carol (not reached: dave: not reachable (no relay record))</strong>: hello crew";
  const std::string inbox = alice_->get("/inbox").body;
  ASSERT_NE(inbox.find(line), std::string::npos) << inbox;
  EXPECT_EQ(inbox.find(line, inbox.find(line) + 1), std::string::npos) << inbox;

  // bob's copy came through the circuit, with alice's key and the room.
  json in = raw(*bob_, "3.1.1.1");
  EXPECT_EQ(in["direction"], "in");
  EXPECT_EQ(in["from"], "alice");
  EXPECT_EQ(in["to"], "bob");
  EXPECT_EQ(in["text"], "hello crew");
  EXPECT_EQ(in["room"], room);
  EXPECT_EQ(in["group"], "crew");
  EXPECT_EQ(in["sender_pubkey"], alice_->pubkey());
  EXPECT_EQ(in["ts"], copy["ts"]);

  // carol's waits in the mailbox and makes her room when she is back.
  ASSERT_TRUE(carol->restart());
  ASSERT_TRUE(carol->wait_log("tovu-contact: mailbox: message from alice written at 3.1.1.2")) << carol->log();
  EXPECT_TRUE(eventually([&] { return envelopes(box_) == 0; }));
  json kept = raw(*carol, "3.1.1.2");
  EXPECT_EQ(kept["delivery"], "mailbox");
  EXPECT_EQ(kept["from"], "alice");
  EXPECT_EQ(kept["text"], "hello crew");
  EXPECT_EQ(kept["room"], room);
  EXPECT_EQ(kept["group"], "crew");
  EXPECT_NE(carol->get("/room?id=" + room).body.find("hello crew"), std::string::npos);

  // Both are bound now; carol is online, so both get it by circuit.
  Answer again = alice_->post("/room", {{"id", room}, {"text", "again"}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_NE(again.body.find("sent to 2 of 3 members; dave: not reachable (no relay record)<ul>"), std::string::npos)
      << again.body;
  EXPECT_NE(again.body.find("<li><code>carol</code> \xE2\x80\x94 delivered</li>"), std::string::npos)
      << again.body;
  EXPECT_EQ(raw(*bob_, "3.1.1.2")["text"], "again");
  EXPECT_EQ(raw(*carol, "3.1.1.3")["text"], "again");
  EXPECT_EQ(raw(*alice_, "3.1.1.3")["text"], "again");
  EXPECT_EQ(envelopes(box_), 0u);
}
