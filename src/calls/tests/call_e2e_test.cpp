// Two real programs on loopback place calls through the gateway and the
// direct listener; a test client plays hostile peers against the called
// side; stand-in device programs show which back end a real call opens.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "gwtest/test_client.h"
#include "standins.h"
#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/proc/proc.h"
#include "media/audio.h"
#include "testsupport/browser.h"
#include "testsupport/chromium.h"
#include "transport/handshake.h"
#include "transport/secured.h"
#include "transport/serve.h"
#include "testsupport/service.h"
#include "testsupport/wait.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using media_test::EnvVar;
using media_test::StandIns;

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

using testsupport::eventually;

// One headless program: its gateway and, with a listener, its peer address.
class CallProgram {
 public:
  CallProgram(const fs::path& dir, const std::string& handle, bool listen, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{TOVU_ZEDAZUR_BIN, "--headless", "--port", "0", "--store", (dir / handle).string(),
                                  "--handle", handle};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (listen) {
      peer_ = "127.0.0.1:" + std::to_string(free_port());
      argv.push_back("--ttp");
      argv.push_back(peer_);
    }
    auto child = core::proc::start(argv, core::proc::Pipes{.in = false, .out = true, .err = false});
    EXPECT_TRUE(child.ok()) << child.error();
    child_ = std::move(*child);
    std::string url = read_line(child_.stdout_fd());
    auto colon = url.rfind(':');
    port_ = static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
    token_ = url.substr(url.find("t=") + 2);
    read_line(child_.stdout_fd());  // store
    pubkey_ = read_line(child_.stdout_fd()).substr(8);
  }
  ~CallProgram() { child_.kill(); }

  gwtest::Answer get(const std::string& target) {
    return gwtest::roundtrip(port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\nCookie: tovu_token=" + token_ +
                                        // as the program's own pages ask
                                        "\r\nSec-Fetch-Site: same-origin\r\n\r\n")
        .value_or(gwtest::Answer{});
  }
  gwtest::Answer post(const std::string& target, const std::string& body) {
    return gwtest::roundtrip(port_, "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                                        "\r\nCookie: tovu_token=" + token_ +
                                        "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body)
        .value_or(gwtest::Answer{});
  }
  json get_json(const std::string& target) {
    json j = json::parse(get(target).body, nullptr, false);
    return j.is_discarded() ? json::object() : j;
  }
  // Waits for a ringing call and returns its id.
  std::string ringing() {
    std::string id;
    eventually([&] {
      json j = get_json("/call/incoming");
      if (j.value("pending", false)) id = j.value("call", "");
      return !id.empty();
    });
    return id;
  }
  // Waits for the outgoing call to end and returns its log.
  std::vector<std::string> finished() {
    json j;
    eventually([&] {
      j = get_json("/call/status");
      return j.contains("running") && !j["running"].get<bool>();
    }, 60s);
    return j.value("log", std::vector<std::string>{});
  }

  // The page as a browser opens it from the printed URL (token in t).
  std::string browser_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path + (path.find('?') == std::string::npos ? "?" : "&") +
           "t=" + token_;
  }
  const std::string& peer() const { return peer_; }
  const std::string& pubkey() const { return pubkey_; }

 private:
  core::proc::Child child_;
  std::uint16_t port_ = 0;
  std::string token_, peer_, pubkey_;
};

// A peer of our own making: one channel to a program's listener.
class Client {
 public:
  static core::crypto::Ed25519Key identity(std::uint8_t seed) {
    return *core::crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, seed));
  }
  Client(const CallProgram& p, std::uint8_t seed) {
    key_ = identity(seed);
    for (int i = 0; i < 100 && fd_ < 0; ++i) {
      auto fd = transport::dial_tcp(p.peer(), 5s);
      if (fd.ok()) fd_ = *fd;
      else std::this_thread::sleep_for(50ms);
    }
    transport::FdReader r(fd_);
    transport::FdWriter w(fd_);
    auto pin = core::crypto::hex_decode_fixed<32>(p.pubkey());
    auto keys = transport::client_handshake(r, w, *pin, key_);
    EXPECT_TRUE(keys.ok()) << keys.error();
    if (keys) keys_ = *keys;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  json ask(const json& op) {
    transport::FdReader r(fd_);
    transport::FdWriter w(fd_);
    std::string text = op.dump();
    auto a = transport::send_one_op(r, w, keys_, seq_++, core::crypto::as_bytes(text));
    if (!a) return json{{"error", a.error()}};
    return json::parse(*a, nullptr, false);
  }

 private:
  core::crypto::Ed25519Key key_;
  int fd_ = -1;
  transport::Secured keys_;
  std::uint64_t seq_ = 1;
};

class CallE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovu-calls-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

const std::string kHeldLine =
    "bob accepted \xE2\x80\x94 voice call held for 2s: 100 audio frames and 10 video frames sent, 64000 bytes "
    "heard back (sha256 d08b43db00a3b0de...). Nothing was stored. media: synthetic tone frames (no capture/playback "
    "device)";

TEST_F(CallE2e, SyntheticCallIsHeldAndADeclineIsADecline) {
  EnvVar no_audio("TOVU_ZEDAZUR_NO_AUDIO", "1");
  CallProgram a(dir_, "alice", false);
  CallProgram b(dir_, "bob", true);
  const std::string call = "/call?to=bob&peer=" + b.peer() + "&pin=" + b.pubkey() + "&kind=voice&secs=2";
  ASSERT_EQ(a.get(call).status, 200);
  std::string id = b.ringing();
  ASSERT_FALSE(id.empty());
  // A second call while one runs is refused and leaves the first alone.
  auto busy = a.get(call);
  EXPECT_NE(busy.body.find("a call is already running"), std::string::npos);
  auto answered = b.post("/call/answer", "call=" + id + "&accept=1");
  EXPECT_NE(answered.body.find("answered \xE2\x80\x94 the caller connects on its next try"), std::string::npos);
  EXPECT_EQ(a.finished(), std::vector<std::string>{kHeldLine});
  // The far side's picture came back and is shown.
  EXPECT_EQ(a.get("/call/frame").header("Content-Type"), "image/png");

  ASSERT_EQ(a.get(call).status, 200);
  id = b.ringing();
  ASSERT_FALSE(id.empty());
  EXPECT_NE(b.post("/call/answer", "call=" + id + "&accept=0").body.find(">declined<"), std::string::npos);
  EXPECT_EQ(a.finished(), std::vector<std::string>{"bob did not take the call: the far side declined"});
}

TEST_F(CallE2e, HostilePeersAreRefusedAndTheProgramGoesOnServing) {
  EnvVar no_audio("TOVU_ZEDAZUR_NO_AUDIO", "1");
  CallProgram b(dir_, "bob", true);
  Client caller(b, 31);
  Client other(b, 32);
  json invite{{"op", "call-invite"}, {"call", "c1"}, {"from", "alice"}, {"kind", "voice"}};
  EXPECT_EQ(caller.ask(invite).value("ringing", false), true);
  ASSERT_EQ(b.ringing(), "c1");
  b.post("/call/answer", "call=c1&accept=1");
  // The answer holds for that call on that channel only.
  EXPECT_EQ(other.ask(invite).value("accepted", true), false);
  json foreign = invite;
  foreign["call"] = "c2";
  EXPECT_EQ(caller.ask(foreign).value("accepted", true), false);
  // The other invites rang; the answered call still goes through.
  auto ok = caller.ask(invite);
  EXPECT_EQ(ok.value("accepted", false), true) << ok.dump();
  EXPECT_EQ(ok.value("media", ""), "media: synthetic tone frames (no capture/playback device)");
  // Media from a second channel, or for another id, is refused.
  json audio{{"op", "call-audio"}, {"call", "c1"}, {"seq", 1}, {"kind", "voice"}, {"data", ""}};
  for (const char* op : {"call-audio", "call-video", "call-video-req", "call-end"}) {
    json o = audio;
    o["op"] = op;
    EXPECT_EQ(other.ask(o).value("code", ""), "not-in-call") << op;
  }
  json wrong_id = audio;
  wrong_id["call"] = "c2";
  EXPECT_EQ(caller.ask(wrong_id).value("code", ""), "not-in-call");
  // A frame of too many parts is refused before anything is kept.
  json video{{"op", "call-video"}, {"call", "c1"}, {"seq", 10}, {"part", 0}, {"parts", 100000}, {"data", "AAAA"}};
  EXPECT_EQ(caller.ask(video).value("code", ""), "too-many-parts");
  // The call itself goes on, and the program still serves pages.
  auto heard = caller.ask(audio);
  EXPECT_EQ(heard.value("type", ""), "call-audio");
  EXPECT_EQ(heard.value("data", "").size(), 856u);  // Base64 of 640 bytes
  EXPECT_EQ(caller.ask(json{{"op", "call-end"}, {"call", "c1"}}).value("ok", false), true);
  EXPECT_EQ(b.get("/call/incoming").body, "{\"pending\":false}");
  EXPECT_EQ(b.get_json("/call/status").value("running", true), false);
}

// A caller that goes away while the call rings, by closing its session or
// by falling silent (no repeated invite), ends the ring: the callee's call
// page, open in Chromium, says "the caller hung up" and drops its buttons.
TEST_F(CallE2e, ADeadCallerEndsTheRing) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  EnvVar no_audio("TOVU_ZEDAZUR_NO_AUDIO", "1");
  CallProgram b(dir_, "bob", true);
  auto browser = testsupport::Browser::start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  struct Case {
    const char* how;
    bool close_session;
  };
  for (const Case c : {Case{"closed", true}, Case{"silent", false}}) {
    const std::string id = std::string("dead-") + c.how;
    auto caller = std::make_unique<Client>(b, 41);
    json invite{{"op", "call-invite"}, {"call", id}, {"from", "alice"}, {"kind", "voice"}};
    ASSERT_EQ(caller->ask(invite).value("ringing", false), true) << c.how;
    ASSERT_EQ(b.ringing(), id) << c.how;
    ASSERT_TRUE((*browser)->open(b.browser_url("/call")).ok());
    ASSERT_NE((*browser)->dom().value_or("").find("id=\"answerform\""), std::string::npos) << c.how;
    if (c.close_session) caller.reset();  // the silent one keeps its session open
    std::string dom;
    EXPECT_TRUE(eventually([&] {
      dom = (*browser)->dom().value_or("");
      return dom.find(">the caller hung up</p>") != std::string::npos;
    }, 30s)) << c.how << ": " << dom;
    EXPECT_EQ(dom.find("id=\"answerform\""), std::string::npos) << c.how;
    EXPECT_EQ(b.get("/call/incoming").body, "{\"ended\":\"the caller hung up\",\"pending\":false}") << c.how;
  }
}

// Device stand-ins in a folder first on PATH: pw-cat records its
// arguments per mode and appends what it plays to pw-cat.pcm. Arguments
// are written aside and renamed, so a file that exists is whole.
void add_tools(StandIns& s) {
  auto keep_args = [](const std::string& name) {
    return "printf '%s\\n' \"$@\" > \"$D/" + name + ".tmp\" && mv \"$D/" + name + ".tmp\" \"$D/" + name + "\"\n";
  };
  s.add("pw-cat",
        "mode=$1\n" + keep_args("pw-cat$mode.args") +
            "case $mode in\n  --version) exit 0;;\n  --record) exec sleep 600;;\n"
            "  --playback) exec cat >> \"$D/pw-cat.pcm\";;\nesac\n");
  s.add("arecord", keep_args("arecord.args") + "exec sleep 600\n");
  s.add("aplay", keep_args("aplay.args") + "exec cat >> \"$D/aplay.pcm\"\n");
}

TEST_F(CallE2e, RingsAndRealDevicesGoThroughPipeWire) {
  StandIns s;
  add_tools(s);
  EnvVar no_audio("TOVU_ZEDAZUR_NO_AUDIO", nullptr);
  EnvVar xdg("XDG_RUNTIME_DIR", s.dir().c_str());
  CallProgram b(dir_, "bob", true);
  Client caller(b, 41);
  json invite{{"op", "call-invite"}, {"call", "r1"}, {"from", "alice"}, {"kind", "voice"}};
  EXPECT_EQ(caller.ask(invite).value("ringing", false), true);
  // Every ring hands the player exactly one ring's bytes.
  ASSERT_TRUE(eventually([&] { return s.read("pw-cat.pcm").size() >= audio::kRingBytes; }));
  EXPECT_EQ(s.read("pw-cat.pcm").size() % audio::kRingBytes, 0u);
  b.post("/call/answer", "call=r1&accept=1");
  auto ok = caller.ask(invite);
  EXPECT_EQ(ok.value("media", ""), "media: real device \xE2\x80\x94 capture and playback through pw-cat (PipeWire)");
  ASSERT_TRUE(eventually([&] { return s.exists("pw-cat--record.args"); }));
  EXPECT_EQ(s.read("pw-cat--record.args"), "--record\n--format\ns16\n--rate\n16000\n--channels\n1\n--raw\n-\n");
  // The caller's audio reaches the player, one frame per operation.
  auto before = s.read("pw-cat.pcm").size();
  json audio{{"op", "call-audio"}, {"call", "r1"}, {"seq", 1}, {"kind", "voice"},
             {"data", core::crypto::base64_encode(std::vector<std::uint8_t>(640, 7))}};
  EXPECT_EQ(caller.ask(audio).value("type", ""), "call-audio");
  EXPECT_TRUE(eventually([&] { return s.read("pw-cat.pcm").size() == before + 640; }));
  caller.ask(json{{"op", "call-end"}, {"call", "r1"}});
}

TEST_F(CallE2e, WithoutRuntimeDirAlsaRuns) {
  StandIns s;
  add_tools(s);
  EnvVar no_audio("TOVU_ZEDAZUR_NO_AUDIO", nullptr);
  EnvVar xdg("XDG_RUNTIME_DIR", nullptr);
  CallProgram b(dir_, "bob", true);
  Client caller(b, 51);
  json invite{{"op", "call-invite"}, {"call", "s1"}, {"from", "alice"}, {"kind", "video"}};
  caller.ask(invite);
  ASSERT_EQ(b.ringing(), "s1");
  b.post("/call/answer", "call=s1&accept=1");
  EXPECT_EQ(caller.ask(invite).value("media", ""),
            "media: real device \xE2\x80\x94 capture and playback through arecord/aplay (ALSA)");
  EXPECT_TRUE(eventually([&] { return s.exists("arecord.args") && s.exists("aplay.args"); }));
  EXPECT_FALSE(s.exists("pw-cat--version.args"));
  EXPECT_FALSE(s.exists("pw-cat.pcm"));  // no ALSA ring
  caller.ask(json{{"op", "call-end"}, {"call", "s1"}});
}

TEST_F(CallE2e, AgentAcceptsButOnlyAllowedCallersGetTheRealDevices) {
  StandIns s;
  add_tools(s);
  EnvVar no_audio("TOVU_ZEDAZUR_NO_AUDIO", nullptr);
  EnvVar xdg("XDG_RUNTIME_DIR", nullptr);
  json invite{{"op", "call-invite"}, {"call", "g1"}, {"from", "alice"}, {"kind", "voice"}};
  {
    CallProgram b(dir_, "bob", true, {"--agent-cmd", "true"});
    Client caller(b, 61);
    auto a = caller.ask(invite);
    EXPECT_EQ(a.value("accepted", false), true) << a.dump();
    EXPECT_EQ(a.value("agent", false), true);
    EXPECT_EQ(a.value("media", ""), "media: synthetic tone frames (no capture/playback device)");
    caller.ask(json{{"op", "call-end"}, {"call", "g1"}});
  }
  EXPECT_FALSE(s.exists("arecord.args"));
  auto listed = core::crypto::hex_encode(Client::identity(62).public_key);
  CallProgram b(dir_, "bob2", true, {"--agent-cmd", "true", "--allow", listed});
  Client caller(b, 62);
  EXPECT_EQ(caller.ask(invite).value("media", ""),
            "media: real device \xE2\x80\x94 capture and playback through arecord/aplay (ALSA)");
  caller.ask(json{{"op", "call-end"}, {"call", "g1"}});
}

// The call page and the ring script in headless Chromium: the caller's
// page fills its status and log from its polls, the called side's nav tab
// rings and its page shows the answer form; log lines are text only.
TEST_F(CallE2e, CallPageAndRingScriptInChromium) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  EnvVar no_audio("TOVU_ZEDAZUR_NO_AUDIO", "1");
  CallProgram a(dir_, "alice", false);
  CallProgram b(dir_, "bob", true);
  fs::create_directories(TOVU_ARTEFACT_DIR);
  ASSERT_EQ(a.get("/call?to=bob&peer=" + b.peer() + "&pin=" + b.pubkey() + "&kind=voice&secs=2").status, 200);
  const std::string id = b.ringing();
  ASSERT_FALSE(id.empty());

  // One browser for the ringing page's DOM and picture: the caller gives
  // up after 20 s of ringing, and a loaded machine starts Chromium slowly.
  {
    auto browser = testsupport::Browser::start();
    ASSERT_TRUE(browser.ok()) << browser.error();
    ASSERT_TRUE((*browser)->open(b.browser_url("/call")).ok());
    std::string ringing;
    eventually([&] {
      ringing = (*browser)->dom().value_or("");
      return ringing.find("ringing\" href=\"/call\"") != std::string::npos;
    });
    EXPECT_NE(ringing.find("ringing\" href=\"/call\""), std::string::npos) << "the ring script did not mark the tab";
    EXPECT_NE(ringing.find("id=\"incoming\""), std::string::npos);
    EXPECT_NE(ringing.find("call " + id + " is ringing"), std::string::npos);
    EXPECT_TRUE((*browser)->screenshot(std::string(TOVU_ARTEFACT_DIR) + "/call-ringing.png").ok());
  }

  b.post("/call/answer", "call=" + id + "&accept=1");
  ASSERT_EQ(a.finished(), std::vector<std::string>{kHeldLine});
  auto held = testsupport::chromium_dom(a.browser_url("/call"));
  ASSERT_TRUE(held.ok()) << held.error();
  EXPECT_NE(held->find(">call finished<"), std::string::npos);
  EXPECT_NE(held->find("<li>" + kHeldLine + "</li>"), std::string::npos);
  EXPECT_NE(held->find("display: block"), std::string::npos) << "the frame is shown once the log has a line";
  EXPECT_TRUE(testsupport::chromium_screenshot(a.browser_url("/call"), std::string(TOVU_ARTEFACT_DIR) + "/call-held.png").ok());

  // A log line holding markup stays text in the list.
  const std::string hostile = "<img src=x onerror=fetch('/pwned')>";
  const std::string dead = "127.0.0.1:" + std::to_string(free_port());
  ASSERT_EQ(a.get("/call?to=%3Cimg%20src%3Dx%20onerror%3Dfetch('%2Fpwned')%3E&peer=" + dead + "&pin=" + b.pubkey()).status,
            200);
  a.finished();
  auto text = testsupport::chromium_dom(a.browser_url("/call"));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find("<li>&lt;img src=x onerror=fetch('/pwned')&gt; was not reachable"), std::string::npos);
  EXPECT_EQ(text->find("<img src=\"x\""), std::string::npos);
}

}  // namespace
