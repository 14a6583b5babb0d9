// Calls through a relay, all real programs on loopback: two relays, alice
// registered at one and bob at the other. Alice calls bob by handle
// through bob's relay; with bob away, the call leaves its text message in
// the mailbox of the relay that was asked, and bob collects it there.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "testsupport/net.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"
#include "transport/relay_client.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::eventually;
using testsupport::Program;
using namespace std::chrono_literals;

// Counts the files in a relay's mailbox directory whose names are 32 characters followed by
// ".json", 37 in all. The length is tested first because substr(32) throws on a shorter name. A
// directory that does not exist yet counts as 0.
std::size_t envelopes(const fs::path& dir) {
  std::size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    n += name.size() == 37 && name.substr(32) == ".json";
  }
  return n;
}

// Parses without exceptions: an unreadable body becomes an empty object, so the polling helpers
// below simply see the field as absent and try again.
json get_json(const Program& p, const std::string& path) {
  json j = json::parse(p.get(path).body, nullptr, false);
  return j.is_discarded() ? json::object() : j;
}

// Returns the id of the call ringing at p, or an empty string when none rings within 30 s; the
// caller must check for that.
std::string ringing(const Program& p) {
  std::string id;
  eventually([&] {
    json j = get_json(p, "/call/incoming");
    if (j.value("pending", false)) id = j.value("call", "");
    return !id.empty();
  }, 30s);
  return id;
}

// Waits for "running" to be a real false, so a missing field counts as still running. On a timeout
// it returns the last log it saw, and the caller's comparison then shows how far the call got.
std::vector<std::string> finished(const Program& p) {
  json j;
  eventually([&] {
    j = get_json(p, "/call/status");
    return j.contains("running") && j["running"].is_boolean() && !j["running"].get<bool>();
  }, 60s);
  return j.value("log", std::vector<std::string>{});
}

// The port is chosen before the program starts because both its command line and the clients'
// reach need it. As program is the last member, it is destroyed first.
struct Relay {
  Relay(const fs::path& dir, const std::string& name) : box(dir / (name + "-box")) {
    const std::string at = "127.0.0.1:" + std::to_string(testsupport::free_port());
    reach = at + "/relay";
    program = std::make_unique<Program>(TOVU_ZEDAZUR_BIN, (dir / name).string(),
                                        std::vector<std::string>{"--relay", at, "--relay-store", box.string()});
  }
  fs::path box;
  std::string reach;
  std::unique_ptr<Program> program;
};

const std::vector<std::string> kNoAudio{"TOVU_ZEDAZUR_NO_AUDIO=1"};

}  // namespace

TEST(RelayCall, HeldThroughTheCalleesRelayThenLeftThereWhileAway) {
  testsupport::TempDir tmp("tovu-relaycall");
  const fs::path dir = tmp.path;
  // Bob registers at home and alice at other, so a message put in the wrong relay's mailbox shows
  // up in the counts.
  Relay home(dir, "relay-bob"), other(dir, "relay-alice");
  ASSERT_TRUE(home.program->wait_log("relay listening on")) << home.program->log();
  ASSERT_TRUE(other.program->wait_log("relay listening on")) << other.program->log();
  Program alice(TOVU_ZEDAZUR_BIN, (dir / "alice").string(), {"--handle", "alice", "--reach", other.reach}, kNoAudio);
  Program bob(TOVU_ZEDAZUR_BIN, (dir / "bob").string(), {"--handle", "bob", "--reach", home.reach}, kNoAudio);
  ASSERT_TRUE(alice.wait_log("registered as alice at the relay " + other.reach)) << alice.log();
  ASSERT_TRUE(bob.wait_log("registered as bob at the relay " + home.reach)) << bob.log();

  // No pin and no address: bob's key comes from his relay's record.
  const std::string call = "/call?to=bob&peer=" + home.reach + "&kind=voice&secs=2";
  ASSERT_EQ(alice.get(call).status, 200);
  const std::string id = ringing(bob);
  ASSERT_FALSE(id.empty()) << alice.log() << bob.log();
  bob.post("/call/answer", {{"call", id}, {"accept", "1"}});
  // Two seconds give 100 audio frames, 50 a second, and 64000 bytes heard back are 640 for each.
  // kNoAudio makes the media synthetic, which is why an exact hash can be expected.
  EXPECT_EQ(finished(alice),
            std::vector<std::string>{
                "bob accepted \xE2\x80\x94 voice call held for 2s: 100 audio frames and 10 video frames sent, "
                "64000 bytes heard back (sha256 d08b43db00a3b0de...). Nothing was stored. media: synthetic tone "
                "frames (no capture/playback device)"})
      << alice.log();

  ASSERT_EQ(bob.stop(), 0);
  // Bob's exit alone is not enough: the relay must report him absent before alice calls. A failed
  // presence query does not count as absent.
  ASSERT_TRUE(eventually([&] {
    auto p = transport::presence(home.reach, "bob");
    return p.ok() && !*p;
  }));
  ASSERT_EQ(alice.get("/call?to=bob&peer=" + home.reach + "&secs=1").status, 200);
  const auto log = finished(alice);
  ASSERT_EQ(log.size(), 1u);
  // rfind from position 0 is a prefix test; the text after it varies from run to run.
  EXPECT_EQ(log[0].rfind("bob is offline \xE2\x80\x94 a text message was left instead (stored at 3.1.1.", 0), 0u)
      << log[0];
  EXPECT_NE(log[0].find(", the relay answered left in the relay's mailbox for bob: it expires at "), std::string::npos)
      << log[0];
  // One message, at the relay that was asked, none at alice's own.
  EXPECT_EQ(envelopes(home.box), 1u);
  EXPECT_EQ(envelopes(other.box), 0u);

  ASSERT_TRUE(bob.restart());
  ASSERT_TRUE(bob.wait_log("tovu-contact: mailbox: message from alice written at 3.1.1.")) << bob.log();
  // The envelope may go a little after bob logs the message, so the count is polled.
  EXPECT_TRUE(eventually([&] { return envelopes(home.box) == 0; }));
  EXPECT_NE(bob.get("/inbox").body.find("I tried to call you at "), std::string::npos);
}
