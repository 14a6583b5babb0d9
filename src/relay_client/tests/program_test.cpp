// One relay and two headless programs on loopback, all real processes:
// registration, a message found by handle and carried through a circuit,
// the relay's mailbox while the receiver is away and its hand-over when it
// comes back, the relay answers of GET /peers, the relay settings page and
// a prompt stop of the relay client's threads.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/proc/proc.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::free_port;
using testsupport::read_line;
using testsupport::slurp;

template <class F>
bool eventually(F f, int ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return f();
}

std::size_t envelopes(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    n += name.size() == 37 && name.substr(32) == ".json" && name[16] == '-' && name[23] == '-';
  }
  return n;
}

struct Answer {
  int status = 0;
  std::string body;
};

// One running program; its standard error is collected line by line.
class Program {
 public:
  Program(const fs::path& dir, std::vector<std::string> extra) : dir_(dir) { start(std::move(extra)); }
  ~Program() { stop(); }

  void start(std::vector<std::string> extra) {
    extra_ = extra;
    std::vector<std::string> argv{TOVU_ZEDAZUR_BIN, "--headless", "--port", "0", "--store", dir_.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto child = core::proc::start(argv, core::proc::Pipes{false, true, true});
    if (!child.ok()) return;
    child_ = std::move(*child);
    std::string url, store, key;
    if (!read_line(child_.stdout_fd(), url) || !read_line(child_.stdout_fd(), store) ||
        !read_line(child_.stdout_fd(), key))
      return;
    const std::string head = "TOVU Zedazur gateway (headless): ";
    base_ = url.substr(head.size(), url.find('/', head.size() + 7) - head.size());
    token_ = url.substr(url.find("?t=") + 3);
    pubkey = key.substr(8);
    reader_ = std::thread([this, fd = child_.stderr_fd()] {
      std::string line;
      while (read_line(fd, line, core::net::Deadline::never())) {
        std::lock_guard<std::mutex> g(mu_);
        lines_.push_back(line);
        cv_.notify_all();
      }
    });
  }
  void restart() {
    stop();
    start(extra_);
  }
  // SIGTERM, as a user's session manager ends it; the exit status.
  int stop() {
    int status = -1;
    if (child_.running()) {
      ::kill(child_.pid(), SIGTERM);
      auto st = child_.wait(std::chrono::seconds(15));
      status = st.ok() ? *st : -1;
      child_ = core::proc::Child();
    }
    if (reader_.joinable()) reader_.join();
    return status;
  }

  bool wait_log(const std::string& text, int ms = 15000) {
    std::unique_lock<std::mutex> g(mu_);
    return cv_.wait_for(g, std::chrono::milliseconds(ms), [&] {
      for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
  }
  std::size_t count_log(const std::string& text) {
    std::lock_guard<std::mutex> g(mu_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string log() {
    std::lock_guard<std::mutex> g(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  Answer get(const std::string& path) {
    return run({"curl", "-s", "--max-time", "60", "-b", "tovu_token=" + token_, "-w", "\n%{http_code}", base_ + path});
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
  json raw(const std::string& coord) { return json::parse(get("/raw?coord=" + coord).body, nullptr, false); }

  const fs::path& dir() const { return dir_; }
  std::string pubkey;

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
  std::vector<std::string> extra_;
  core::proc::Child child_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string base_, token_;
};

class RelayAndTwo : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path;
    const std::string at = "127.0.0.1:" + std::to_string(free_port());
    reach_ = at + "/relay";
    box_ = dir_ / "box";
    relay_ = std::make_unique<Program>(dir_ / "relay", std::vector<std::string>{"--relay", at, "--relay-store", box_.string()});
    ASSERT_TRUE(relay_->wait_log("relay listening on")) << relay_->log();
    alice_ = std::make_unique<Program>(dir_ / "alice", std::vector<std::string>{"--handle", "alice", "--reach", reach_});
    bob_ = std::make_unique<Program>(dir_ / "bob", std::vector<std::string>{"--handle", "bob", "--reach", reach_});
    ASSERT_TRUE(alice_->wait_log("registered as alice at the relay " + reach_)) << alice_->log();
    ASSERT_TRUE(bob_->wait_log("registered as bob at the relay " + reach_)) << bob_->log();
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
  json got = bob_->raw("3.1.1.1");
  EXPECT_EQ(got["text"], "hi");
  EXPECT_EQ(got["direction"], "in");
  EXPECT_EQ(got["from"], "alice");
  EXPECT_EQ(got["sender_pubkey"], alice_->pubkey);

  // bob answers once, so bob now pins alice's key.
  ASSERT_EQ(bob_->post("/compose", {{"to", "alice"}, {"text", "hey"}}).status, 200);

  ASSERT_EQ(bob_->stop(), 0) << bob_->log();
  // Its registration connection and the circuit threads ended in time.
  EXPECT_EQ(bob_->count_log("still busy at the stop deadline"), 0u) << bob_->log();
  EXPECT_TRUE(eventually([&] {
    json p = json::parse(alice_->get("/peers?to=bob").body, nullptr, false);
    return p.is_object() && p.value("online", true) == false;
  }));
  Answer later = alice_->post("/compose", {{"to", "bob"}, {"text", "later"}});
  ASSERT_EQ(later.status, 200) << later.body;
  EXPECT_NE(later.body.find("relay&#39;s mailbox for bob: it expires at "), std::string::npos) << later.body;
  EXPECT_EQ(envelopes(box_), 1u);

  bob_->restart();
  ASSERT_TRUE(bob_->wait_log("tovu-contact: mailbox: message from alice written at 3.1.1.3")) << bob_->log();
  EXPECT_TRUE(relay_->wait_log("mailbox handed over for bob")) << relay_->log();
  EXPECT_TRUE(eventually([&] { return envelopes(box_) == 0; }));
  json kept = bob_->raw("3.1.1.3");
  EXPECT_EQ(kept["text"], "later");
  EXPECT_EQ(kept["delivery"], "mailbox");
  // The envelope carried alice's proof for the key bob pinned.
  EXPECT_EQ(kept["from"], "alice");
}

TEST_F(RelayAndTwo, PeersAnswersFromTheRelayAndSettingsAreSaved) {
  json p = json::parse(alice_->get("/peers?to=bob").body, nullptr, false);
  ASSERT_TRUE(p.is_object());
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["pubkey"], bob_->pubkey);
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
  EXPECT_EQ(slurp(alice_->dir() / "settings.json"), R"({"reach":"h:1/r, \"q\":2/r"})");
  // The running program keeps its relay.
  EXPECT_NE(saved.body.find("value=\"" + reach_ + "\""), std::string::npos);
  Answer cleared = alice_->post("/relay/settings", {{"reach", " "}});
  EXPECT_NE(cleared.body.find("relay settings cleared"), std::string::npos);
  EXPECT_EQ(slurp(alice_->dir() / "settings.json"), "{}");
}
