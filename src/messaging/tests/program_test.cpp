// Two real programs on loopback, each with --ttp: a message and a file
// from alice to bob through the gateway's forms, a wrong pin, a sender
// whose name does not match its pinned key, and the independent Node.js
// peer sending a message and a file to bob's listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "atrest/seal.h"
#include "atrest/sidecar.h"
#include "core/crypto/bytes.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/proc/proc.h"
#include "messaging/records.h"
#include "core/util.h"
#include "testsupport/browser.h"
#include "testsupport/chromium.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/program.h"
#include "transport/push.h"
#include "transport/serve.h"
#include "testsupport/service.h"

namespace {

namespace fs = std::filesystem;
namespace cc = core::crypto;
using testsupport::free_port;
using testsupport::slurp;
using nlohmann::json;

// Every file under a folder and its bytes.
std::string snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files[e.path().string()] = slurp(e.path());
  std::string out;
  for (const auto& [p, b] : files) out += p + "\n" + b + "\n";
  return out;
}

using testsupport::Answer;

// One program with its direct listener, through the shared runner.
class Program {
 public:
  Program(const fs::path& dir, const std::string& handle)
      : ttp("127.0.0.1:" + std::to_string(free_port())),
        dir_(dir / handle),
        p_(TOVU_ZEDAZUR_BIN, dir_.string(), {"--handle", handle, "--ttp", ttp}) {
    pubkey = p_.pubkey();
    // The listener comes up on its own thread.
    up_ = testsupport::eventually([&] { return transport::dial_tcp(ttp, std::chrono::seconds(2)).ok(); });
  }

  bool up() const { return up_ && pubkey.size() == 64; }
  const fs::path& dir() const { return dir_; }
  void kill_now() { p_.kill_now(); }

  Answer get(const std::string& path, const std::string& out_file = "") {
    return out_file.empty() ? p_.get(path) : p_.get(path, {"-o", out_file});
  }
  // Without the cookie, answer headers first in the body.
  Answer get_fresh(const std::string& path) { return p_.get_fresh(path); }
  // The path and query of the printed URL.
  const std::string& start_path() const { return p_.start_path(); }
  const std::string& base() const { return p_.base(); }
  Answer post(const std::string& path, const testsupport::Fields& fields) { return p_.post(path, fields); }

  // The inbox as the side file of a program's data folder holds it.
  static messaging::Inbox file_inbox(const fs::path& dir) {
    auto seed = cc::hex_decode(slurp(dir / "id.key").substr(0, 64));
    auto id = cc::ed25519_from_seed(*seed);
    auto f = atrest::read_side_file(atrest::key_from_identity(*id), (dir / "inbox.json").string());
    auto in = messaging::parse_inbox(f.text);
    return in.ok() ? *in : messaging::Inbox{};
  }
  messaging::Inbox inbox() const { return file_inbox(dir_); }
  // The inbox file once it holds a line with this text: the line of a
  // message reaches the file just after the answer, off its thread.
  messaging::Inbox inbox_once(const std::string& text) const {
    messaging::Inbox in;
    EXPECT_TRUE(testsupport::eventually([&] {
      in = inbox();
      return std::any_of(in.begin(), in.end(), [&](const auto& e) { return e.text == text; });
    })) << "no line \"" << text << "\" in " << dir_;
    return in;
  }
  json raw(const std::string& coord) {
    Answer a = get("/raw?coord=" + coord);
    return json::parse(a.body, nullptr, false);
  }

  std::string ttp, pubkey;

 private:
  fs::path dir_;
  testsupport::Program p_;
  bool up_ = false;
};

class TwoPrograms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("tovu-msg-" + std::to_string(getpid())));
    fs::remove_all(*dir_);
    fs::create_directories(*dir_);
    alice_ = new Program(*dir_, "alice");
    bob_ = new Program(*dir_, "bob");
  }
  static void TearDownTestSuite() {
    delete alice_;
    delete bob_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(alice_->up() && bob_->up()); }

  static fs::path* dir_;
  static Program *alice_, *bob_;
};
fs::path* TwoPrograms::dir_ = nullptr;
Program* TwoPrograms::alice_ = nullptr;
Program* TwoPrograms::bob_ = nullptr;

TEST_F(TwoPrograms, AComposedMessageIsDeliveredAndKeptSealedOnBothSides) {
  Answer a = alice_->post("/compose", {{"to", "bob"}, {"peer", bob_->ttp}, {"pin", bob_->pubkey}, {"text", "hello"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("<h2>delivered</h2>"), std::string::npos) << a.body;
  // The receiver's answer in words, not its JSON, and a way on.
  EXPECT_NE(a.body.find("the receiving program stored it at <code>3.1.1."), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find("&quot;ok&quot;"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("<nav><a href=\"/mail\">mail</a>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("your own copy: <code>3.1.1."), std::string::npos) << a.body;

  auto in = bob_->inbox_once("hello");
  auto line = std::find_if(in.begin(), in.end(), [](const auto& e) { return e.text == "hello"; });
  ASSERT_NE(line, in.end());
  EXPECT_EQ(line->kind, "in");
  EXPECT_EQ(line->from, "alice");
  EXPECT_EQ(line->to, "bob");
  auto out = alice_->inbox_once("hello");
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().kind, "sent");
  EXPECT_EQ(out.front().to, "bob");
  EXPECT_EQ(out.front().text, "hello");

  json rec = bob_->raw(line->coord);
  EXPECT_EQ(rec["sender_pubkey"], alice_->pubkey);
  EXPECT_EQ(rec["text"], "hello");
  // Nothing holds the text in the clear: store, log and side files are sealed.
  for (const Program* p : {alice_, bob_}) EXPECT_EQ(snapshot(p->dir()).find("hello"), std::string::npos);

  // Without a relay GET /peers answers from the bindings alone: bob is
  // bound by the delivery, with no "online"; an unknown handle is not.
  EXPECT_EQ(alice_->get("/peers?to=%20bob%20").body,
            json({{"ok", true}, {"peer", bob_->ttp}, {"pubkey", bob_->pubkey}, {"to", "bob"}}).dump());
  EXPECT_EQ(alice_->get("/peers?to=nobody").body, R"({"ok":false,"to":"nobody"})");
}

TEST_F(TwoPrograms, AFileArrivesByteForByte) {
  std::string data;
  for (int i = 0; i < 513; ++i) data += char(i * 7 + 3);
  Answer a = alice_->post("/files", {{"to", "bob"},
                                     {"peer", bob_->ttp},
                                     {"pin", bob_->pubkey},
                                     {"name", "f.bin"},
                                     {"data", cc::base64_encode(cc::as_bytes(data))}});
  ASSERT_EQ(a.status, 200);
  auto note = a.body.find("f.bin sent to bob \xE2\x80\x94 the receiving store answered: ");
  ASSERT_NE(note, std::string::npos) << a.body;
  const std::string key = "&quot;stored&quot;:&quot;";
  auto stored = a.body.find(key, note);
  ASSERT_NE(stored, std::string::npos);
  stored += key.size();
  std::string coord = a.body.substr(stored, a.body.find("&quot;", stored) - stored);
  EXPECT_EQ(coord.rfind("10.1.1.", 0), 0u);
  const std::string got = (*dir_ / "got.bin").string();
  EXPECT_EQ(bob_->get("/file?coord=" + coord, got).status, 200);
  EXPECT_EQ(slurp(got), data);
  EXPECT_EQ(bob_->inbox().front().kind, "file");
}

TEST_F(TwoPrograms, AWrongPinRefusesTheSendAndChangesNothing) {
  auto other = cc::ed25519_generate();
  ASSERT_TRUE(other.ok());
  const std::string wrong = cc::hex_encode(other->public_key);
  const std::string before_a = snapshot(alice_->dir()), before_b = snapshot(bob_->dir());
  // As the pages show it, the apostrophe escaped.
  const std::string named =
      "the server&#39;s signing key is " + bob_->pubkey + " but this connection pinned " + wrong;
  Answer a = alice_->post("/compose", {{"to", "bob"}, {"peer", bob_->ttp}, {"pin", wrong}, {"text", "secret"}});
  EXPECT_EQ(a.status, 502);
  EXPECT_NE(a.body.find(named), std::string::npos) << a.body;
  Answer f = alice_->post("/files", {{"to", "bob"}, {"peer", bob_->ttp}, {"pin", wrong}, {"name", "x"}, {"data", "eHl6"}});
  EXPECT_NE(f.body.find("not sent: " + named), std::string::npos) << f.body;
  EXPECT_EQ(snapshot(alice_->dir()), before_a);
  EXPECT_EQ(snapshot(bob_->dir()), before_b);
}

// Neither program has a relay: a group send is refused whole on the room
// page, before any member is tried, and nothing is stored on either side.
TEST_F(TwoPrograms, AGroupSendWithoutARelayIsRefusedAndChangesNothing) {
  Answer made = alice_->post("/groups", {{"name", "pair"}, {"members", "bob"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string mark = "/room?id=";
  const auto at = made.body.find(mark);
  ASSERT_NE(at, std::string::npos) << made.body;
  const std::string id = made.body.substr(at + mark.size(), 8);
  const std::string before_a = snapshot(alice_->dir()), before_b = snapshot(bob_->dir());
  Answer a = alice_->post("/room", {{"id", id}, {"text", "to the pair"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<p class=\"note\">not sent: a group send needs a relay (--reach host:port/path): every "
                        "member is looked up and delivered through it</p>"),
            std::string::npos)
      << a.body;
  EXPECT_EQ(snapshot(alice_->dir()), before_a);
  EXPECT_EQ(snapshot(bob_->dir()), before_b);
}

TEST_F(TwoPrograms, AThirdKeyClaimingAPinnedHandleIsStoredAsUnverified) {
  // Bob pins alice's key by writing to her first.
  Answer a = bob_->post("/compose", {{"to", "alice"}, {"peer", alice_->ttp}, {"pin", alice_->pubkey}, {"text", "hi"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto mallory = cc::ed25519_generate();
  ASSERT_TRUE(mallory.ok());
  auto pin = cc::hex_decode(bob_->pubkey);
  cc::Key32 bob_key{};
  std::copy(pin->begin(), pin->end(), bob_key.begin());
  auto answer = transport::push(bob_->ttp, bob_key, *mallory, R"({"op":"msg","from":"alice","text":"pay me"})");
  ASSERT_TRUE(answer.ok()) << answer.error();
  json ans = json::parse(*answer);
  json rec = bob_->raw(ans["stored"]);
  const std::string verdict = "key " + cc::hex_encode(mallory->public_key).substr(0, 16) + "\xE2\x80\xA6";
  EXPECT_EQ(rec["from"], "alice");
  EXPECT_EQ(rec["unverified"], verdict);
  EXPECT_EQ(rec["sender_pubkey"], cc::hex_encode(mallory->public_key));
  EXPECT_EQ(bob_->inbox_once("pay me").front().from, "alice");
  EXPECT_EQ(bob_->inbox_once("pay me").front().unverified, verdict);
  // The inbox page shows the marking beside the name.
  EXPECT_NE(bob_->get("/inbox").body.find("alice (unverified " + verdict + ")"), std::string::npos);
}

// Look-alikes of the pinned alice and names with hidden characters, each
// from another key to bob's listener: kept unverified or refused.
TEST_F(TwoPrograms, HostileNamesOverTheListenerAreMarkedOrRefused) {
  Answer a = bob_->post("/compose", {{"to", "alice"}, {"peer", alice_->ttp}, {"pin", alice_->pubkey}, {"text", "hi"}});
  ASSERT_EQ(a.status, 200) << a.body;
  auto mallory = cc::ed25519_generate();
  ASSERT_TRUE(mallory.ok());
  auto pin = cc::hex_decode(bob_->pubkey);
  cc::Key32 bob_key{};
  std::copy(pin->begin(), pin->end(), bob_key.begin());
  struct Case {
    std::string from;
    bool refused;
  };
  const Case cases[] = {
      {"Alice", false},          {"alice ", false},
      {"\xD0\xB0lice", false},    // Cyrillic a
      {"\xCE\x91LICE", false},    // Greek capital alpha
      {"al\xE2\x80\x8B" "ice", true}, {"\xE2\x80\xAE" "ecila", true}, {"ali\x1b" "ce", true},
  };
  for (const Case& c : cases) {
    json op{{"op", "msg"}, {"from", c.from}, {"text", "pay me"}};
    auto answer = transport::push(bob_->ttp, bob_key, *mallory, op.dump());
    ASSERT_TRUE(answer.ok()) << answer.error();
    json ans = json::parse(*answer);
    if (c.refused) {
      EXPECT_EQ(ans["code"], "bad-from") << c.from;
      continue;
    }
    json rec = bob_->raw(ans["stored"]);
    EXPECT_EQ(rec["from"], c.from);
    EXPECT_EQ(rec["unverified"], "key " + cc::hex_encode(mallory->public_key).substr(0, 16) + "\xE2\x80\xA6") << c.from;
  }
}

TEST_F(TwoPrograms, TheNodePeerSendsAMessageAndAFile) {
  const std::string seed(64, '5');
  const std::string data(600, 'n');
  std::vector<std::string> argv{"node", "../../transport/tests/interop/peer.mjs", "client", bob_->ttp, bob_->pubkey,
                                seed,   R"({"op":"msg","from":"nodey","to":"bob","text":"from node","ts":7})",
                                transport::file_begin_op("nodey", "bob", "n.txt", 600,
                                                         cc::sha256_hex(cc::as_bytes(data))),
                                transport::file_chunk_op(2, cc::as_bytes(std::string_view(data).substr(0, 512))),
                                transport::file_chunk_op(3, cc::as_bytes(std::string_view(data).substr(512))),
                                transport::file_end_op(600)};
  auto out = core::proc::run(argv, "", std::chrono::seconds(60));
  ASSERT_TRUE(out.ok()) << out.error();
  ASSERT_EQ(out->status, 0) << out->out << out->err;
  std::istringstream lines(out->out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  ASSERT_EQ(got.size(), 6u) << out->out;
  json msg = json::parse(got[0].substr(got[0].find('{')));
  EXPECT_EQ(msg["ok"], true);
  EXPECT_EQ(got[1], R"(answer 2 {"chunk":0,"ok":true})");
  EXPECT_EQ(got[2], R"(answer 3 {"got":512,"ok":true,"seq":2})");
  EXPECT_EQ(got[3], R"(answer 4 {"got":600,"ok":true,"seq":3})");
  json end = json::parse(got[4].substr(got[4].find('{')));
  EXPECT_EQ(end["ok"], true);
  EXPECT_EQ(end["sha256"], cc::sha256_hex(cc::as_bytes(data)));
  EXPECT_EQ(got[5], "done");
  json rec = bob_->raw(msg["stored"]);
  EXPECT_EQ(rec["text"], "from node");
  EXPECT_EQ(rec["ts"], 7);
  const std::string file = (*dir_ / "node.bin").string();
  bob_->get("/file?coord=" + end["stored"].get<std::string>(), file);
  EXPECT_EQ(slurp(file), data);
}

// The pages in headless Chromium on alice's gateway, with what bob and a
// third peer sent her: a message, a file name, a group and its member, all
// of them markup. Nothing a peer wrote runs or becomes an element; each
// page's screenshot is kept.
TEST_F(TwoPrograms, PagesInChromiumShowPeerTextAsText) {
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  const std::string hostile = "<img src=x onerror=\"document.title='pwned'\"><script>document.title='pwned'</script>&'\"</textarea>";
  ASSERT_EQ(bob_->post("/compose", {{"to", "alice"}, {"peer", alice_->ttp}, {"pin", alice_->pubkey}, {"text", hostile}})
                .status,
            200);
  ASSERT_EQ(bob_->post("/files", {{"to", "alice"},
                                  {"peer", alice_->ttp},
                                  {"pin", alice_->pubkey},
                                  {"name", hostile + ".txt"},
                                  {"data", cc::base64_encode(cc::as_bytes(std::string("file body")))}})
                .status,
            200);
  auto carol = cc::ed25519_generate();
  ASSERT_TRUE(carol.ok());
  auto pin = cc::hex_decode(alice_->pubkey);
  cc::Key32 alice_key{};
  std::copy(pin->begin(), pin->end(), alice_key.begin());
  const std::string room = "r&1#<x>";
  json op{{"op", "msg"}, {"from", "carol" + hostile}, {"to", "alice"}, {"text", "in the room " + hostile},
          {"room", room}, {"group", "team" + hostile}};
  ASSERT_TRUE(transport::push(alice_->ttp, alice_key, *carol, op.dump()).ok());

  // The printed URL's start page answers with the cookie.
  Answer start = alice_->get_fresh(alice_->start_path());
  EXPECT_EQ(start.status, 200);
  EXPECT_NE(start.body.find("Set-Cookie: tovu_token="), std::string::npos) << start.body.substr(0, 400);
  EXPECT_NE(start.body.find("<title>chat \xE2\x80\x94 TOVU Zedazur</title>"), std::string::npos);

  // A user's way through the pages: the printed URL once, then only
  // clicks, with the cookie carrying the session.
  fs::create_directories(TOVU_ARTEFACT_DIR);
  auto browser = testsupport::Browser::start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  testsupport::Browser& b = **browser;
  const std::string shown = "&lt;img src=x onerror=\"document.title='pwned'\"&gt;";
  auto check = [&](const std::string& name, const std::string& title, bool shows_text) {
    auto t = b.eval("document.title");
    ASSERT_TRUE(t.ok()) << name << ": " << t.error();
    EXPECT_EQ(*t, title + " \xE2\x80\x94 TOVU Zedazur") << name << ": a peer's script ran, or the page is wrong";
    EXPECT_EQ(*b.eval("document.querySelectorAll('img[src=\"x\"]').length"), "0")
        << name << ": a peer's markup became an element";
    EXPECT_EQ(*b.eval("[...document.scripts].some(function(s){return s.textContent.indexOf('pwned')>=0})"), "false")
        << name;
    auto dom = b.dom();
    ASSERT_TRUE(dom.ok());
    if (shows_text) {
      EXPECT_NE(dom->find(shown), std::string::npos) << name << " does not show the peer's text";
    }
    EXPECT_TRUE(b.screenshot(std::string(TOVU_ARTEFACT_DIR) + "/messaging-" + name + ".png").ok()) << name;
  };
  ASSERT_TRUE(b.open(alice_->base() + alice_->start_path()).ok());
  check("start", "chat", true);
  ASSERT_TRUE(b.click("nav a[href=\"/groups\"]").ok());
  check("groups", "groups", false);
  EXPECT_NE(b.dom()->find("team&lt;img src=x"), std::string::npos);
  ASSERT_TRUE(b.click("a[href=\"/room?id=" + core::pct_encode(room) + "\"]").ok());
  check("room", "team" + hostile, true);
  ASSERT_TRUE(b.click("nav a[href=\"/files\"]").ok());
  check("files", "files", false);
  // The picker reads the chosen file whole (past its 4096-byte steps),
  // names it, and posts it.
  std::string data;
  for (int i = 0; i < 10000; ++i) data += char(i * 31 + 7);
  const std::string picked = (*dir_ / "picked.bin").string();
  testsupport::put(picked, data);
  ASSERT_TRUE(b.set_file("#fpick", picked).ok());
  EXPECT_EQ(*b.eval("document.getElementById('fname').value"), "picked.bin");
  EXPECT_EQ(*b.eval("document.getElementById('fnames').textContent"), "picked.bin");
  ASSERT_TRUE(b.eval("(function(){var f=document.getElementById('ffile');f.to.value='bob';f.peer.value=" +
                     json(bob_->ttp).dump() + ";f.pin.value=" + json(bob_->pubkey).dump() + ";return 'ok';})()")
                  .ok());
  ASSERT_TRUE(b.click("#ffile button[type=submit]").ok());
  EXPECT_NE(b.dom()->find("picked.bin sent to bob \xE2\x80\x94 the receiving store answered: "), std::string::npos)
      << *b.dom();
  EXPECT_EQ(bob_->inbox().front().kind, "file");
  const std::string got = (*dir_ / "picked-got.bin").string();
  EXPECT_EQ(bob_->get("/file?coord=" + bob_->inbox().front().coord, got).status, 200);
  EXPECT_EQ(slurp(got), data);
  ASSERT_TRUE(b.click("nav a[href=\"/\"]").ok());
  check("chat", "chat", true);
  // The cookie, not the token, carried the clicks.
  EXPECT_EQ(b.url()->find("t="), std::string::npos) << *b.url();
  // Composing from the chat page leads to the delivered page, and from it
  // to the inbox.
  ASSERT_TRUE(b.eval("(function(){var f=document.querySelector('form.composer');f.to.value='bob';f.peer.value=" +
                     json(bob_->ttp).dump() + ";f.pin.value=" + json(bob_->pubkey).dump() +
                     ";f.text.value='clicked through';return 'ok';})()")
                  .ok());
  ASSERT_TRUE(b.click("form.composer button[type=submit]").ok());
  EXPECT_NE(b.dom()->find(">delivered</h2>"), std::string::npos) << *b.dom();
  ASSERT_TRUE(b.click("a[href=\"/inbox\"]").ok());
  auto inbox = b.dom();
  ASSERT_TRUE(inbox.ok());
  EXPECT_NE(inbox->find(shown), std::string::npos) << "the inbox does not show the peer's text";
  EXPECT_NE(inbox->find("clicked through"), std::string::npos);
  EXPECT_EQ(*b.eval("document.querySelectorAll('img[src=\"x\"]').length"), "0");
  EXPECT_TRUE(b.screenshot(std::string(TOVU_ARTEFACT_DIR) + "/messaging-inbox.png").ok());
  EXPECT_EQ(bob_->inbox_once("clicked through").front().text, "clicked through");

  // The direct compose page, reached from the inbox, shows our key and
  // posts its own form to the same route.
  ASSERT_TRUE(b.click("a[href=\"/compose\"]").ok());
  check("compose", "compose", false);
  EXPECT_NE(b.dom()->find("your key: <code>" + alice_->pubkey + "</code>"), std::string::npos) << *b.dom();
  ASSERT_TRUE(b.eval("(function(){var f=document.forms[0];f.to.value='bob';f.peer.value=" + json(bob_->ttp).dump() +
                     ";f.pin.value=" + json(bob_->pubkey).dump() +
                     ";f.text.value='from the compose page';return 'ok';})()")
                  .ok());
  ASSERT_TRUE(b.click("form[action=\"/compose\"] button[type=submit]").ok());
  EXPECT_NE(b.dom()->find(">delivered</h2>"), std::string::npos) << *b.dom();
  EXPECT_EQ(bob_->inbox_once("from the compose page").front().text, "from the compose page");
}

// Sends go on while both sides are killed (-9) during one of them: after
// their restart every message the sender answered as delivered is in its
// inbox and in the receiver's, which answered for it only once it was
// stored. Both inbox files lag their stores by design, so the starts make
// the lines again from the stores.
TEST(ChatKill, AKillDuringSendsLosesNoAnsweredMessage) {
  const fs::path dir = fs::temp_directory_path() / ("tovu-msg-kill-" + std::to_string(getpid()));
  fs::remove_all(dir);
  auto bob = std::make_unique<Program>(dir, "bob");
  auto alice = std::make_unique<Program>(dir, "alice");
  ASSERT_TRUE(alice->up() && bob->up());
  std::atomic<int> answered{0};
  std::thread sends([&] {
    for (int i = 0; i < 150; ++i) {
      Answer a = alice->post("/compose", {{"to", "bob"}, {"peer", bob->ttp}, {"pin", bob->pubkey},
                                          {"text", "m" + std::to_string(i)}});
      if (a.status != 200 || a.body.find(">delivered</h2>") == std::string::npos) return;
      ++answered;
    }
  });
  ASSERT_TRUE(testsupport::eventually([&] { return answered >= 3; }));
  alice->kill_now();
  bob->kill_now();
  sends.join();
  const int done = answered;
  bob = std::make_unique<Program>(dir, "bob");
  alice = std::make_unique<Program>(dir, "alice");
  ASSERT_TRUE(alice->up() && bob->up());
  auto sent_line = [](const std::string& text) { return "[sent]</span> to <strong>bob</strong>: " + text + " <"; };
  auto got_line = [](const std::string& text) { return "[in]</span> from <strong>alice</strong>: " + text + " <"; };
  const std::string sent = alice->get("/inbox").body, got = bob->get("/inbox").body;
  for (int i = 0; i < done; ++i) {
    EXPECT_NE(sent.find(sent_line("m" + std::to_string(i))), std::string::npos) << i << " of " << done;
    EXPECT_NE(got.find(got_line("m" + std::to_string(i))), std::string::npos) << i << " of " << done;
  }
  // The restarted programs go on, and a clean stop leaves every line in
  // each file.
  Answer a = alice->post("/compose", {{"to", "bob"}, {"peer", bob->ttp}, {"pin", bob->pubkey}, {"text", "after"}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(alice->get("/inbox").body.find(sent_line("after")), std::string::npos);
  (void)alice->inbox_once("after");
  alice.reset();
  bob.reset();
  for (const std::pair<std::string, std::string>& side : {std::pair<std::string, std::string>{"alice", "sent"},
                                                           std::pair<std::string, std::string>{"bob", "in"}}) {
    const std::string& who = side.first;
    const std::string& kind = side.second;
    const auto kept = Program::file_inbox(dir / who);
    for (int i = 0; i <= done; ++i) {
      const std::string text = i == done ? "after" : "m" + std::to_string(i);
      EXPECT_TRUE(std::any_of(kept.begin(), kept.end(), [&](const auto& e) { return e.kind == kind && e.text == text; }))
          << who << ": " << text << " of " << done;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
