// Every chat message stored once and every send reported truly, with real
// programs on loopback: a relay, alice, bob (with a direct listener) and,
// where a case needs one, a third program.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/net/fd.h"
#include "core/net/socket.h"
#include "testsupport/net.h"
#include "testsupport/program.h"
#include "testsupport/relay_trio.h"
#include "testsupport/temp_dir.h"
#include "programs.h"
#include "transport/relay_frame.h"
#include "transport/ws.h"

namespace receipts {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::Answer;
using testsupport::eventually;
using testsupport::Program;
using relay_programs::envelopes;
using relay_programs::offline_at;

// The texts of the messages bob holds, each with how often it is held.
std::map<std::string, int> held_texts(const Program& p) {
  std::map<std::string, int> out;
  for (int x = 1; x <= 255; ++x) {
    Answer a = p.get("/raw?coord=3.1.1." + std::to_string(x));
    if (a.status == 404) break;
    json rec = json::parse(a.body, nullptr, false);
    if (rec.is_object() && rec.value("direction", "") == "in") ++out[rec.value("text", "")];
  }
  return out;
}

// One message from the chat form, sent again as the answer page offers
// until it is known to be kept: a page whose outcome is unknown carries the
// message's identity for the next try; one that says "not sent" does not.
bool send_until_kept(const Program& from, const std::string& to, const std::string& text) {
  std::string id;
  return eventually(
      [&] {
        testsupport::Fields f{{"to", to}, {"text", text}};
        if (!id.empty()) f.emplace_back("id", id);
        Answer a = from.post("/compose", f);
        if (a.status == 200 && a.body.find("outcome unknown") != std::string::npos) {
          std::smatch m;
          if (std::regex_search(a.body, m, std::regex("name=\"id\" value=\"([0-9a-f]+)\""))) id = m[1];
          return false;
        }
        return a.status == 200 && a.body.find("mailbox for " + to) != std::string::npos;
      },
      std::chrono::seconds(40), std::chrono::milliseconds(100));
}

// A relay that takes one deposit and is gone before it answers, as one
// killed right after it kept the envelope.
struct VanishingRelay {
  VanishingRelay() {
    listener = std::move(core::net::listen_tcp("127.0.0.1:0").value());
    reach = "127.0.0.1:" + std::to_string(core::net::local_port(listener.get())) + "/relay";
    thread = std::thread([this] {
      const auto d = core::net::Deadline::after(std::chrono::seconds(20));
      auto fd = core::net::accept_tcp(listener.get(), d);
      if (!fd) return;
      auto c = transport::ws_accept(fd->get(), d);
      if (!c || !transport::read_relay_frame(c->reader)) return;
      const std::string offline = R"({"mail":true})";
      (void)transport::write_relay_frame(c->writer, transport::relay_kind::kOffline,
                                         transport::Bytes(offline.begin(), offline.end()));
      auto deposit = transport::read_relay_frame(c->reader);
      took = deposit && deposit->kind == transport::relay_kind::kDeposit;
    });
  }
  ~VanishingRelay() {
    if (thread.joinable()) thread.join();
  }
  core::net::UniqueFd listener;
  std::string reach;
  std::thread thread;
  std::atomic<bool> took{false};
};

class Trio : public ::testing::Test {
 protected:
  void SetUp() override {
    ttp_ = "127.0.0.1:" + std::to_string(testsupport::free_port());
    auto t = testsupport::start_relay_trio(TOVU_ZEDAZUR_BIN, tmp_.path, {}, {"--ttp", ttp_});
    ASSERT_TRUE(t.ok()) << t.error();
    t_ = std::move(*t);
    ASSERT_TRUE(t_.bob->wait_log("transport listening on " + ttp_)) << t_.bob->log();
  }
  void TearDown() override {
    third_.reset();
    t_.bob.reset();
    t_.alice.reset();
    t_.relay.reset();
  }

  testsupport::TempDir tmp_{"tovu-receipts"};
  std::string ttp_;
  testsupport::RelayTrio t_;
  std::unique_ptr<Program> third_;
};

}  // namespace receipts

using namespace receipts;

// Messages for bob, who is away, go into the relay's mailbox while the
// relay is killed once in the middle of the deposits; each is sent again
// as its answer page offers until it is kept. Then bob is killed at
// several points of the hand-over (a kill between a message's store and
// its acknowledgement has it handed over again). After the restarts every message is
// held exactly once and none is lost.
TEST_F(Trio, KillsDuringDepositsAndHandOversStoreEachMessageOnce) {
  t_.bob->kill_now();
  ASSERT_TRUE(eventually([&] { return offline_at(*t_.alice, "bob"); }));

  constexpr int kMessages = 16;
  std::atomic<bool> relay_killed{false};
  std::thread killer([&] {
    if (!eventually([&] { return envelopes(t_.box) >= 5; }, std::chrono::seconds(60))) return;
    t_.relay->kill_now();
    relay_killed = true;
    t_.relay->restart();
  });
  for (int i = 0; i < kMessages; ++i) {
    const std::string text = "m" + std::to_string(i);
    EXPECT_TRUE(send_until_kept(*t_.alice, "bob", text)) << text << "\n" << t_.alice->log();
  }
  killer.join();
  ASSERT_TRUE(relay_killed);
  ASSERT_TRUE(t_.relay->up()) << t_.relay->log();

  // Killed after 1, 3 and 8 messages of a hand-over were taken.
  for (std::size_t k : {1u, 3u, 8u}) {
    SCOPED_TRACE("killed after " + std::to_string(k));
    ASSERT_TRUE(t_.bob->restart());
    // A loaded machine may have handed everything over before the k-th:
    // then the kill comes after the end.
    ASSERT_TRUE(eventually(
        [&] {
          return t_.bob->count_log("tovu-contact: mailbox: message from alice") >= k || envelopes(t_.box) == 0;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(1)))
        << t_.bob->log();
    t_.bob->kill_now();
  }
  ASSERT_TRUE(t_.bob->restart());
  ASSERT_TRUE(eventually([&] { return envelopes(t_.box) == 0; }, std::chrono::seconds(60))) << t_.bob->log();

  const auto held = held_texts(*t_.bob);
  EXPECT_EQ(held.size(), std::size_t(kMessages));
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(held.count("m" + std::to_string(i)) ? held.at("m" + std::to_string(i)) : 0, 1) << i;
}

// carol is registered nowhere: the answer, alice's record, and her room
// and inbox pages (also after a restart) name only bob as reached and say
// why carol was not.
TEST_F(Trio, AGroupSendNamesOnlyTheMemberItReached) {
  const std::string room = relay_programs::make_group(*t_.alice, "pair", "bob, carol");
  ASSERT_FALSE(room.empty());

  Answer sent = t_.alice->post("/room", {{"id", room}, {"text", "to the pair"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  const std::string summary = "sent to 1 of 2 members; carol: not reachable (no relay record)";
  EXPECT_NE(sent.body.find(summary), std::string::npos) << sent.body;
  EXPECT_EQ(sent.body.find("&quot;ok&quot;"), std::string::npos) << sent.body;

  json copy = json::parse(t_.alice->get("/raw?coord=3.1.1.1").body, nullptr, false);
  EXPECT_EQ(copy["to"], "bob");
  EXPECT_EQ(copy["undelivered"], "carol: not reachable (no relay record)");
  EXPECT_EQ(held_texts(*t_.bob).count("to the pair"), 1u);

  ASSERT_TRUE(t_.alice->restart());
  const std::string to = "to bob (not reached: carol: not reachable (no relay record))";
  struct Page {
    const char* path;
    std::string shown;
  } pages[] = {{"/inbox", "[sent]</span> to <strong>bob (not reached: carol: not reachable (no relay record))</strong>"},
               {"/", to},
               {"/room?id=", to}};
  for (const Page& p : pages) {
    SCOPED_TRACE(p.path);
    const std::string body = t_.alice->get(std::string(p.path) + (p.path == std::string("/room?id=") ? room : "")).body;
    EXPECT_NE(body.find(p.shown), std::string::npos) << body;
    EXPECT_EQ(body.find("bob, carol, alice"), std::string::npos) << body;
    EXPECT_EQ(body.find("to bob, carol"), std::string::npos) << body;
  }
}

// With a home relay set, a blank peer and the chat form's prefilled one
// both go through it; a peer that is no relay, without a pin, is refused
// with what the user can do.
TEST_F(Trio, AnUnpinnedSendUsesTheHomeRelay) {
  struct Case {
    const char* name;
    std::string peer;
    int status;
    std::string says;
  } cases[] = {
      {"a blank peer", "", 200, "delivered"},
      {"the form's prefilled peer", "127.0.0.1:9443", 200, "delivered"},
      {"a host:port that is no relay", "127.0.0.1:1", 400,
       "paste bob&#39;s key into the pin field to send straight to 127.0.0.1:1, or leave the peer blank to look bob up "
       "at your relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = std::string("unpinned, ") + c.name;
    Answer a = t_.alice->post("/compose", {{"to", "bob"}, {"peer", c.peer}, {"text", text}});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_NE(a.body.find(c.says), std::string::npos) << a.body;
    EXPECT_EQ(held_texts(*t_.bob).count(text), c.status == 200 ? 1u : 0u);
  }
}

// 400 sockets from one address, opened to bob's direct listener and left
// silent, do not keep a pinned peer from another address out; the
// listener writes no line per dropped socket.
TEST_F(Trio, IdleSocketsDoNotStarveTheDirectListener) {
  const auto colon = ttp_.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(ttp_.substr(colon + 1))));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
  std::vector<core::net::UniqueFd> idle;
  for (int i = 0; i < 400; ++i) {
    core::net::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << errno;
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << errno;
    idle.push_back(std::move(fd));
  }
  for (int i = 0; i < 8; ++i) {
    const std::string text = "through the crowd " + std::to_string(i);
    Answer a = t_.alice->post("/compose", {{"to", "bob"}, {"peer", ttp_}, {"pin", t_.bob->pubkey()}, {"text", text}});
    EXPECT_EQ(a.status, 200) << a.body;
  }
  const auto held = held_texts(*t_.bob);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(held.count("through the crowd " + std::to_string(i)), 1u) << i;
  EXPECT_LE(t_.bob->count_log("tovu-contact: transport: "), 4u) << t_.bob->log();
}

// Two senders whose handles look alike ("alice" and "аlice", a Cyrillic
// а) under two keys, neither pinned by bob: both are marked on his inbox
// and chat pages.
TEST_F(Trio, TwoLookAlikeSendersAreBothMarked) {
  const std::string cyr = "\xD0\xB0lice";
  third_ = std::make_unique<Program>(TOVU_ZEDAZUR_BIN, (fs::path(tmp_.path) / "third").string(),
                                     std::vector<std::string>{"--handle", cyr});
  ASSERT_TRUE(third_->up()) << third_->log();
  for (const Program* p : {t_.alice.get(), third_.get()}) {
    Answer a = p->post("/compose", {{"to", "bob"}, {"peer", ttp_}, {"pin", t_.bob->pubkey()}, {"text", "it is me"}});
    ASSERT_EQ(a.status, 200) << a.body;
  }
  for (const char* path : {"/inbox", "/"}) {
    SCOPED_TRACE(path);
    const std::string body = t_.bob->get(path).body;
    EXPECT_NE(body.find("alice (looks like " + cyr + ", another sender)"), std::string::npos) << body;
    EXPECT_NE(body.find(cyr + " (looks like alice, another sender)"), std::string::npos) << body;
  }
}

// The relay is gone after the deposit left: the answer says the outcome is
// unknown and offers the same message again. Sent again, twice, under its
// identity, bob holds it once.
TEST_F(Trio, ASendWhoseAnswerNeverCameIsUnknownAndSentAgainOnce) {
  std::string page;
  {
    VanishingRelay gone;
    Answer a = t_.alice->post("/compose",
                            {{"to", "bob"}, {"peer", gone.reach}, {"pin", t_.bob->pubkey()}, {"text", "did it arrive?"}});
    gone.thread.join();
    EXPECT_TRUE(gone.took);
    ASSERT_EQ(a.status, 200) << a.body;
    page = a.body;
  }
  EXPECT_NE(page.find("the outcome is unknown: the connection ended after the message left"), std::string::npos) << page;
  EXPECT_NE(page.find("so it may still arrive"), std::string::npos) << page;
  EXPECT_EQ(page.find("not sent"), std::string::npos) << page;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, std::regex("name=\"id\" value=\"([0-9a-f]{32})\""))) << page;
  const std::string id = m[1];
  EXPECT_EQ(t_.alice->get("/raw?coord=3.1.1.1").status, 404);  // nothing kept as sent

  for (int i = 0; i < 2; ++i) {
    Answer again = t_.alice->post("/compose", {{"to", "bob"}, {"text", "did it arrive?"}, {"id", id}});
    ASSERT_EQ(again.status, 200) << again.body;
  }
  EXPECT_EQ(held_texts(*t_.bob), (std::map<std::string, int>{{"did it arrive?", 1}}));
  // And alice keeps one sent copy of it.
  EXPECT_EQ(json::parse(t_.alice->get("/raw?coord=3.1.1.1").body, nullptr, false)["id"], id);
  EXPECT_EQ(t_.alice->get("/raw?coord=3.1.1.2").status, 404);
  EXPECT_EQ(json::parse(t_.bob->get("/raw?coord=3.1.1.1").body, nullptr, false)["id"], id);
}
