// Two real programs on loopback, each with --ttp: a message and a file
// from alice to bob through the gateway's forms, a wrong pin, a sender
// whose name does not match its pinned key, and the independent Node.js
// peer sending a message and a file to bob's listener.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "testsupport/chromium.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "transport/push.h"
#include "transport/serve.h"

namespace {

namespace fs = std::filesystem;
namespace cc = core::crypto;
using testsupport::free_port;
using testsupport::read_line;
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

struct Answer {
  int status = 0;
  std::string body;
};

class Program {
 public:
  Program(const fs::path& dir, const std::string& handle) : dir_(dir / handle) {
    ttp = "127.0.0.1:" + std::to_string(free_port());
    auto child = core::proc::start({TOVU_ZEDAZUR_BIN, "--headless", "--port", "0", "--store", dir_.string(),
                                    "--handle", handle, "--ttp", ttp},
                                   core::proc::Pipes{false, true, false});
    if (!child.ok()) return;
    child_ = std::move(*child);
    std::string url, store, key;
    if (!read_line(child_.stdout_fd(), url) || !read_line(child_.stdout_fd(), store) ||
        !read_line(child_.stdout_fd(), key))
      return;
    const std::string head = "TOVU Zedazur gateway (headless): ";
    auto t = url.find("?t=");
    base_ = url.substr(head.size(), url.find('/', head.size() + 7) - head.size());
    start_ = url.substr(head.size() + base_.size());
    token_ = url.substr(t + 3);
    pubkey = key.substr(8);
    // The listener comes up on its own thread.
    for (int i = 0; i < 200 && !up_; ++i) {
      auto fd = transport::dial_tcp(ttp, std::chrono::seconds(2));
      if (fd.ok()) {
        close(*fd);
        up_ = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }
  ~Program() { child_.kill(); }

  bool up() const { return up_ && pubkey.size() == 64; }
  const fs::path& dir() const { return dir_; }

  Answer get(const std::string& path, const std::string& out_file = "") {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "60", "-b", "tovu_token=" + token_, "-w",
                                  "\n%{http_code}"};
    if (!out_file.empty()) argv.insert(argv.end(), {"-o", out_file});
    argv.push_back(base_ + path);
    return run(argv);
  }
  // Without the cookie, answer headers first in the body.
  Answer get_fresh(const std::string& path) {
    return run({"curl", "-s", "-D", "-", "--max-time", "60", "-w", "\n%{http_code}", base_ + path});
  }
  // The path and query of the printed URL.
  const std::string& start_path() const { return start_; }
  // A page as a browser opens it, with the launch token in t.
  std::string browser_url(const std::string& path) const {
    return base_ + path + (path.find('?') == std::string::npos ? "?" : "&") + "t=" + token_;
  }
  Answer post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> argv{"curl", "-s", "--max-time", "60", "-b", "tovu_token=" + token_, "-w",
                                  "\n%{http_code}"};
    for (const auto& [k, v] : fields) {
      argv.push_back("--data-urlencode");
      argv.push_back(k + "=" + v);
    }
    argv.push_back(base_ + path);
    return run(argv);
  }

  // The inbox as this program's side file holds it.
  messaging::Inbox inbox() const {
    auto seed = cc::hex_decode(slurp(dir_ / "id.key").substr(0, 64));
    auto id = cc::ed25519_from_seed(*seed);
    auto f = atrest::read_side_file(atrest::key_from_identity(*id), (dir_ / "inbox.json").string());
    auto in = messaging::parse_inbox(f.text);
    return in.ok() ? *in : messaging::Inbox{};
  }
  json raw(const std::string& coord) {
    Answer a = get("/raw?coord=" + coord);
    return json::parse(a.body, nullptr, false);
  }

  std::string ttp, pubkey;

 private:
  static Answer run(const std::vector<std::string>& argv) {
    auto r = core::proc::run(argv, "", std::chrono::seconds(70));
    Answer a;
    if (!r.ok()) return a;
    auto nl = r->out.rfind('\n');
    a.body = r->out.substr(0, nl);
    a.status = std::atoi(r->out.c_str() + nl + 1);
    return a;
  }

  fs::path dir_;
  core::proc::Child child_;
  std::string base_, token_, start_;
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
  EXPECT_NE(a.body.find("<h1 style=\"color:#8aff06\">delivered</h1>"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find("your own copy: <code>3.1.1."), std::string::npos) << a.body;

  auto in = bob_->inbox();
  auto line = std::find_if(in.begin(), in.end(), [](const auto& e) { return e.text == "hello"; });
  ASSERT_NE(line, in.end());
  EXPECT_EQ(line->kind, "in");
  EXPECT_EQ(line->from, "alice");
  EXPECT_EQ(line->to, "bob");
  auto out = alice_->inbox();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().kind, "sent");
  EXPECT_EQ(out.front().to, "bob");
  EXPECT_EQ(out.front().text, "hello");

  json rec = bob_->raw(line->coord);
  EXPECT_EQ(rec["sender_pubkey"], alice_->pubkey);
  EXPECT_EQ(rec["text"], "hello");
  // Nothing holds the text in the clear: store, log and side files are sealed.
  for (const Program* p : {alice_, bob_}) EXPECT_EQ(snapshot(p->dir()).find("hello"), std::string::npos);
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
  const std::string label =
      "alice (unverified key " + cc::hex_encode(mallory->public_key).substr(0, 16) + "\xE2\x80\xA6)";
  EXPECT_EQ(rec["from"], label);
  EXPECT_EQ(rec["sender_pubkey"], cc::hex_encode(mallory->public_key));
  EXPECT_EQ(bob_->inbox().front().from, label);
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
  if (!testsupport::have_chromium()) GTEST_SKIP() << "no chromium";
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

  fs::create_directories(TOVU_ARTEFACT_DIR);
  const std::pair<const char*, std::string> pages[] = {
      {"start", "/"}, {"chat", "/chat"}, {"inbox", "/inbox"}, {"groups", "/groups"},
      {"room", "/room?id=" + core::pct_encode(room)}, {"files", "/files"}};
  for (const auto& [name, path] : pages) {
    auto dom = testsupport::chromium_dom(alice_->browser_url(path));
    ASSERT_TRUE(dom.ok()) << name << ": " << dom.error();
    const auto t0 = dom->find("<title>"), t1 = dom->find("</title>");
    ASSERT_NE(t0, std::string::npos) << name;
    EXPECT_EQ(dom->substr(t0, t1 - t0).find("pwned"), std::string::npos) << name << ": a peer's script ran";
    EXPECT_EQ(dom->find("<img src=\"x\""), std::string::npos) << name << ": a peer's markup became an element";
    EXPECT_EQ(dom->find("<script>document.title"), std::string::npos) << name;
    EXPECT_TRUE(testsupport::chromium_screenshot(alice_->browser_url(path),
                                                 std::string(TOVU_ARTEFACT_DIR) + "/messaging-" + name + ".png")
                    .ok())
        << name;
    const std::string shown = "&lt;img src=x onerror=\"document.title='pwned'\"&gt;";
    if (std::string_view(name) == "start" || std::string_view(name) == "chat" || std::string_view(name) == "inbox" ||
        std::string_view(name) == "room")
      EXPECT_NE(dom->find(shown), std::string::npos) << name << " does not show the peer's text";
  }
  auto groups = testsupport::chromium_dom(alice_->browser_url("/groups"));
  ASSERT_TRUE(groups.ok());
  EXPECT_NE(groups->find("/room?id=" + core::pct_encode(room)), std::string::npos);
  EXPECT_NE(groups->find("team&lt;img src=x"), std::string::npos);
}

}  // namespace
