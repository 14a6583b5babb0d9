// The real tovu-zedazur binary, started as a user starts it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <set>
#include <regex>
#include <fstream>
#include <map>

#include "atrest/sidecar.h"
#include "atrest_test/store_faults.h"
#include "core/net/socket.h"
#include "core/proc/proc.h"
#include "messaging/records.h"
#include "tovu_app/datadir.h"
#include "tovu_app/options.h"
#include "tovustore/durable.h"
#include "temp_dir.h"
#include "testsupport/net.h"
#include "testsupport/program.h"
#include "atrest/atrest.h"

namespace {

using tovu_test::put;
using tovu_test::slurp;
using tovu_test::TempDir;

const std::string kBin = TOVU_ZEDAZUR_BIN;

// Lines of a child's stdout until `n` arrived or the time ran out.
std::vector<std::string> read_lines(int fd, std::size_t n, std::chrono::seconds limit) {
  std::string buf;
  (void)testsupport::read_until(fd, buf, core::net::Deadline::after(limit), [n](const std::string& b) {
    return static_cast<std::size_t>(std::count(b.begin(), b.end(), '\n')) >= n;
  });
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(buf.substr(at, nl - at));
  return lines;
}

TEST(Program, HelpAndUnknownArgument) {
  auto help = core::proc::run({kBin, "--help"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(help.ok());
  EXPECT_EQ(help->status, 0);
  EXPECT_EQ(help->out, tovu_app::usage_text());
  EXPECT_EQ(help->err, "");
  // Every option the parser accepts is named in the help the program prints.
  for (const tovu_app::OptionSpec& o : tovu_app::option_table()) {
    EXPECT_NE(help->out.find(std::string("  ") + o.name), std::string::npos) << o.name;
  }
  for (const char* name : {"--relay", "--relay-store", "--poll"}) {
    EXPECT_NE(help->out.find(std::string("  ") + name + " "), std::string::npos) << name;
  }

  TempDir d;
  auto bad = core::proc::run({kBin, "--store", d / "never", "--frobnicate"}, "", std::chrono::seconds(10));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 2);
  EXPECT_EQ(bad->err, "tovu-contact: unknown argument --frobnicate\n");
  EXPECT_FALSE(std::filesystem::exists(d / "never"));  // nothing created
}

// A second copy of the program on `store`, headless, with a notify-send
// stand-in (the body of a shell script) first on PATH.
core::Result<core::proc::RunOutput> second_copy(const TempDir& d, const std::string& store, const std::string& notify) {
  std::string bin = d / "bin";
  std::filesystem::create_directories(bin);
  put(bin + "/notify-send", "#!/bin/sh\n" + notify);
  chmod((bin + "/notify-send").c_str(), 0755);
  std::string old_path = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  auto second = core::proc::run({kBin, "--headless", "--store", store, "--port", "0"}, "", std::chrono::seconds(20));
  setenv("PATH", old_path.c_str(), 1);
  return second;
}

TEST(Program, HeadlessStartThenASecondCopyOnTheSameStore) {
  TempDir d;
  std::string store = d / "data";
  // The start path is one the gateway serves already, so the printed URL
  // itself can be fetched.
  auto first = core::proc::start({kBin, "--headless", "--store", store, "--port", "0", "--start", "/call/status"});
  ASSERT_TRUE(first.ok()) << first.error();
  auto lines = read_lines(first->stdout_fd(), 3, std::chrono::seconds(20));
  ASSERT_EQ(lines.size(), 3u);
  const std::string head = "TOVU Zedazur gateway (headless): ";
  ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
  std::string url = lines[0].substr(head.size());
  EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  std::size_t t = url.find("/call/status?t=");
  ASSERT_NE(t, std::string::npos) << url;
  std::string token = url.substr(t + 15);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(lines[1], "store: " + store);
  ASSERT_EQ(lines[2].rfind("pubkey: ", 0), 0u);
  EXPECT_EQ(lines[2].size(), 8u + 64u);

  std::string key = slurp(store + "/id.key");
  EXPECT_EQ(key.size(), 65u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), 64u);
  struct stat st {};
  ASSERT_EQ(stat((store + "/id.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // curl of the printed URL: 200 and the cookie; the cookie alone then
  // admits the next request.
  std::string jar = d / "cookies";
  auto curl = core::proc::run({"curl", "-s", "-i", "--max-time", "10", "-c", jar, url}, "", std::chrono::seconds(15));
  ASSERT_TRUE(curl.ok());
  EXPECT_NE(curl->out.find("HTTP/1.1 200"), std::string::npos) << curl->out;
  EXPECT_NE(curl->out.find("Set-Cookie: tovu_token=" + token + "; HttpOnly; SameSite=Strict; Path=/"),
            std::string::npos);
  EXPECT_NE(curl->out.find("{\"log\":[],\"running\":false}"), std::string::npos);
  std::string base = url.substr(0, t);
  auto with_cookie = core::proc::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10", "-b",
                                      jar, base + "/call/incoming"},
                                     "", std::chrono::seconds(15));
  ASSERT_TRUE(with_cookie.ok());
  EXPECT_EQ(with_cookie->out, "200");

  // A second copy: a notify-send stand-in first on PATH records its call.
  std::string log = d / "notify.log";
  auto second = second_copy(d, store, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + log + "'\n");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 0);
  EXPECT_NE(second->err.find("tovu-contact: opening store: "), std::string::npos) << second->err;
  EXPECT_NE(second->err.find("held by process"), std::string::npos) << second->err;
  EXPECT_EQ(second->out, "");  // no gateway, no address block
  EXPECT_EQ(slurp(log), "TOVU Zedazur\nTOVU Zedazur is already open \xE2\x80\x94 use the window that is running\n");

  // The first copy still serves.
  auto again = core::proc::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                                base + "/call/status?t=" + token},
                               "", std::chrono::seconds(15));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->out, "200");
  first->kill();
}

// The lock file removed while the program runs (by hand, by a cleaning
// tool that took it for stale): a second program on the same folder is
// still refused, and every message the first answered as imported, before
// and after, is in the store once it stops.
TEST(Program, ASecondCopyIsRefusedWithTheLockFileRemovedAndNothingAcknowledgedIsLost) {
  TempDir d;
  const std::string store = d / "data";
  auto mbox = [&](const std::string& name, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "From x\nSubject: " + name + " " + std::to_string(i) + "\n\nbody\n";
    put(d / name, text);
    return d / name;
  };
  testsupport::Program first(kBin, store, {});
  ASSERT_TRUE(first.up()) << first.log();
  auto import = [&](const std::string& file) { return first.curl({"-F", "file=@" + file, first.base() + "/mail/import"}); };
  const std::string a = import(mbox("before", 20));
  EXPECT_NE(a.find("imported%2020%20message"), std::string::npos) << a;

  ASSERT_TRUE(std::filesystem::remove(store + "/store.lock"));
  auto second = second_copy(d, store, "exit 0\n");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->status, 0);
  EXPECT_NE(second->err.find("tovu-contact: opening store: io: store " + store + "/store.img is held by process "),
            std::string::npos)
      << second->err;
  EXPECT_NE(second->err.find("; one writer per store"), std::string::npos) << second->err;
  EXPECT_EQ(second->out, "");
  EXPECT_FALSE(std::filesystem::exists(store + "/store.lock")) << "the refused copy left a lock file behind";

  const std::string b = import(mbox("after", 15));
  EXPECT_NE(b.find("imported%2015%20message"), std::string::npos) << b;
  EXPECT_EQ(first.stop(), 0);

  auto s = tovustore::durable::DurableStore::open(store + "/store.img");
  ASSERT_TRUE(s.ok()) << s.error().display();
  std::size_t mail = 0;
  for (const auto& at : s->keys()) mail += at.c == 70 && at.z != 0;
  EXPECT_EQ(mail, 35u);
}

// Starts the program headless on `store`, waits for its address block and
// stops it; returns its standard error so far.
std::string start_and_stop(const std::string& store) {
  auto p = core::proc::start({kBin, "--headless", "--store", store, "--port", "0"});
  if (!p.ok()) return "start failed: " + p.error();
  auto lines = read_lines(p->stdout_fd(), 3, std::chrono::seconds(20));
  EXPECT_EQ(lines.size(), 3u);
  p->kill();
  std::string err;
  char tmp[4096];
  ssize_t k;
  while ((k = ::read(p->stderr_fd(), tmp, sizeof tmp)) > 0) err.append(tmp, static_cast<std::size_t>(k));
  return err;
}

// SIGTERM and SIGINT take the one shutdown path: exit 0 with the store
// closed cleanly (clean marker, no lock file), so the next open finds
// nothing to recover.
TEST(Program, ShutdownSignalsCloseTheStoreCleanly) {
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir d;
    std::string store = d / "data";
    std::filesystem::create_directory(store);
    {
      // Plain records, which the program seals (writes) at start.
      auto s = tovustore::durable::DurableStore::open(store + "/store.img");
      ASSERT_TRUE(s.ok());
      const std::string body = "written-before";
      for (std::uint8_t i = 1; i <= 3; ++i) {
        ASSERT_TRUE(s->put_record(tovucoords::Czyx{3, 0, 0, i}, tovucoords::TovuHeader{},
                                  tovustore::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()))
                        .ok());
      }
    }
    auto p = core::proc::start({kBin, "--headless", "--store", store, "--port", "0"});
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_EQ(read_lines(p->stdout_fd(), 3, std::chrono::seconds(20)).size(), 3u);
    ASSERT_TRUE(std::filesystem::exists(store + "/store.lock"));
    ::kill(p->pid(), sig);
    auto status = p->wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(*status, 0) << "signal " << sig;
    EXPECT_TRUE(std::filesystem::exists(store + "/store.clean")) << sig;
    EXPECT_FALSE(std::filesystem::exists(store + "/store.lock")) << sig;
    auto again = tovustore::durable::DurableStore::open(store + "/store.img");
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again->unclean()) << sig;
    EXPECT_FALSE(std::filesystem::exists(store + "/store.recovery.log")) << sig;
    EXPECT_EQ(again->keys().size(), 3u);
  }
}

TEST(Program, PlainStoreIsSealedOnceAndBodiesStaySealed) {
  TempDir d;
  std::string store = d / "data";
  std::filesystem::create_directory(store);
  const std::string body = "plain-body-0123456789-never-on-disk";
  const std::string title = "title-kept-plain";
  {
    auto s = tovustore::durable::DurableStore::open(store + "/store.img");
    ASSERT_TRUE(s.ok());
    tovucoords::TovuHeader h;
    h.title = title;
    for (std::uint8_t i = 1; i <= 3; ++i) {
      auto st = s->put_record(tovucoords::Czyx{3, 0, 0, i}, h,
                              tovustore::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      ASSERT_TRUE(st.ok());
    }
    ASSERT_TRUE(s->checkpoint().ok());
  }
  ASSERT_NE(slurp(store + "/store.img").find(body), std::string::npos);  // plain before

  std::string first = start_and_stop(store);
  EXPECT_NE(first.find("tovu-contact: sealed 3 record(s) at rest (store.img.bak-atrest kept)\n"), std::string::npos)
      << first;
  std::string second = start_and_stop(store);
  EXPECT_EQ(second.find("sealed"), std::string::npos) << second;

  // Bodies appear in no store file now (the backup excepted), headers do.
  std::string all;
  for (const char* f : {"/store.img", "/store.wal"}) all += slurp(store + f);
  EXPECT_EQ(all.find(body), std::string::npos);
  EXPECT_NE(all.find(title), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((store + "/store.img.bak-atrest").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A backup that cannot be written (here a folder holds its name) must not
// lock the user out: the program starts unsealed and says why, and a later
// start, once the backup can be made, seals with a complete private backup.
TEST(Program, ABackupThatCannotBeMadeDefersSealing) {
  TempDir d;
  std::string store = d / "data";
  std::filesystem::create_directory(store);
  const std::string body = "plain-body-kept-until-a-backup-exists";
  {
    auto s = tovustore::durable::DurableStore::open(store + "/store.img");
    ASSERT_TRUE(s.ok());
    for (std::uint8_t i = 1; i <= 2; ++i) {
      auto st = s->put_record(tovucoords::Czyx{3, 0, 0, i}, tovucoords::TovuHeader{},
                              tovustore::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
      ASSERT_TRUE(st.ok());
    }
  }
  const std::string bak = store + "/store.img.bak-atrest";
  std::filesystem::create_directory(bak);

  std::string first = start_and_stop(store);
  EXPECT_NE(first.find("tovu-contact: the store is not sealed at rest this run (at-rest backup: "), std::string::npos)
      << first;
  EXPECT_NE(first.find("; make room for " + bak + " and the next start seals it\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("sealed 2 record(s)"), std::string::npos) << first;

  std::filesystem::remove(bak);
  std::string second = start_and_stop(store);
  EXPECT_NE(second.find("tovu-contact: sealed 2 record(s) at rest (store.img.bak-atrest kept)\n"), std::string::npos)
      << second;
  EXPECT_NE(slurp(bak).find(body), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(bak.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ((slurp(store + "/store.img") + slurp(store + "/store.wal")).find(body), std::string::npos);
}

// A headless program on a fresh store, its gateway port and launch token.
class Running : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = core::proc::start({kBin, "--headless", "--store", d_ / "data", "--port", "0"});
    ASSERT_TRUE(p.ok()) << p.error();
    child_ = std::move(*p);
    auto lines = read_lines(child_.stdout_fd(), 3, std::chrono::seconds(20));
    ASSERT_EQ(lines.size(), 3u);
    const std::string url = lines[0].substr(lines[0].find("http://"));
    port_ = url.substr(17, url.find('/', 17) - 17);
    token_ = url.substr(url.find("t=") + 2);
    ASSERT_EQ(token_.size(), 64u) << url;
  }
  void TearDown() override { child_.kill(); }

  core::net::UniqueFd connect() {
    auto fd = core::net::dial_tcp("127.0.0.1:" + port_, core::net::Deadline::after(std::chrono::seconds(5)));
    EXPECT_TRUE(fd.ok()) << fd.error();
    return fd.ok() ? std::move(*fd) : core::net::UniqueFd();
  }
  std::string host() const { return "Host: 127.0.0.1:" + port_ + "\r\n"; }

  // The answer's head (up to the blank line), or what came before the
  // deadline or the close.
  static std::string read_head(int fd, core::net::Deadline d) {
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      auto n = core::net::read_some(fd, buf, sizeof buf, d);
      if (!n.ok() || *n == 0) break;
      got.append(buf, *n);
    }
    return got.substr(0, got.find("\r\n\r\n"));
  }
  // A normal client with the token, answered within `limit`.
  std::string normal_request(std::chrono::seconds limit) {
    auto fd = connect();
    const auto d = core::net::Deadline::after(limit);
    if (!core::net::write_all(fd.get(), "GET /call/status?t=" + token_ + " HTTP/1.1\r\n" + host() + "\r\n", d).ok())
      return "";
    return read_head(fd.get(), d);
  }

  TempDir d_;
  core::proc::Child child_;
  std::string port_, token_;
};

TEST_F(Running, AHostOtherThanTheGatewayIsRefused) {
  for (const std::string& h : {std::string("evil.example"), "evil.example:" + port_}) {
    auto fd = connect();
    const auto d = core::net::Deadline::after(std::chrono::seconds(10));
    ASSERT_TRUE(core::net::write_all(fd.get(), "GET /call/status?t=" + token_ + " HTTP/1.1\r\nHost: " + h + "\r\n\r\n", d).ok());
    EXPECT_EQ(read_head(fd.get(), d).rfind("HTTP/1.1 400", 0), 0u) << h;
  }
  EXPECT_EQ(normal_request(std::chrono::seconds(10)).rfind("HTTP/1.1 200", 0), 0u);
}

// More refused requests than there are route slots, each with a body that
// trickles: every one is answered at once with its body unread, and a
// normal client is served beside them.
TEST_F(Running, ASlowBodyFloodThenANormalClientIsServed) {
  std::vector<core::net::UniqueFd> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(connect());
    ASSERT_TRUE(core::net::write_all(slow.back().get(),
                                     "GET /nothing HTTP/1.1\r\n" + host() + "Content-Length: 60000\r\n\r\nx",
                                     core::net::Deadline::after(std::chrono::seconds(5)))
                    .ok());
  }
  for (auto& fd : slow) {
    std::string head = read_head(fd.get(), core::net::Deadline::after(std::chrono::seconds(10)));
    EXPECT_EQ(head.rfind("HTTP/1.1 401", 0), 0u) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
  }
  // The slow clients still hold their connections open.
  EXPECT_EQ(normal_request(std::chrono::seconds(5)).rfind("HTTP/1.1 200", 0), 0u);
}

// Connections that send one byte of a head and then nothing: a normal
// client is served long before their head deadline (10 s) frees anything.
TEST_F(Running, ASlowHeaderFloodThenANormalClientIsServed) {
  std::vector<core::net::UniqueFd> slow;
  for (int i = 0; i < 100; ++i) {
    slow.push_back(connect());
    ASSERT_TRUE(core::net::write_all(slow.back().get(), "G", core::net::Deadline::after(std::chrono::seconds(5))).ok());
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(normal_request(std::chrono::seconds(5)).rfind("HTTP/1.1 200", 0), 0u) << i;
  }
}

// A start with the wrong key cannot open the side files; it must leave
// them where they are, so the next start with the right key shows every
// entry of the inbox, the peers and the groups.
TEST(Program, AWrongKeyStartHidesNoSideFileFromTheRightKey) {
  TempDir d;
  const std::string store = d / "data";
  std::filesystem::create_directory(store);
  auto id = tovu_app::read_or_create_identity(store + "/id.key");
  ASSERT_TRUE(id.ok()) << id.error();
  const atrest::Key key = atrest::key_from_identity(*id);
  const messaging::Inbox inbox = {
      {"message", "3.1.1.1", std::string(64, 'a'), "in", "ann", "me", 1700000000, "hi", {}, {}}};
  const messaging::PeerMap peers = {{"bob", {"127.0.0.1:9", std::string(64, 'b')}}};
  const messaging::Groups groups = {{"g1", "crew", {"ann", "bob"}}};
  const std::map<std::string, std::string> texts = {{"inbox.json", messaging::inbox_json(inbox)},
                                                    {"peers.json", messaging::peers_json(peers)},
                                                    {"groups.json", messaging::groups_json(groups)}};
  std::map<std::string, std::string> sealed;
  for (const auto& [name, text] : texts) {
    ASSERT_TRUE(atrest::write_side_file(key, store + "/" + name, text).ok());
    sealed[name] = slurp(store + "/" + name);
  }

  // The peers route reads the side files; SIGTERM takes the shutdown path.
  auto run_once = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> argv = {kBin, "--headless", "--store", store, "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = core::proc::start(argv);
    EXPECT_TRUE(p.ok());
    if (!p.ok()) return std::string();
    auto lines = read_lines(p->stdout_fd(), 3, std::chrono::seconds(20));
    EXPECT_EQ(lines.size(), 3u);
    if (lines.empty()) return std::string();
    const std::string url = lines[0].substr(lines[0].find("http://"));
    const std::string base = url.substr(0, url.find("/?t="));
    const std::string token = url.substr(url.find("t=") + 2);
    auto got = core::proc::run({"curl", "-s", "--max-time", "10", base + "/peers?to=bob&t=" + token}, "",
                               std::chrono::seconds(15));
    ::kill(p->pid(), SIGTERM);
    auto status = p->wait(std::chrono::seconds(10));
    EXPECT_TRUE(status.ok() && *status == 0);
    return got.ok() ? got->out : std::string();
  };

  const std::string wrong = run_once({"--key", d / "other.key"});
  EXPECT_EQ(wrong.find("127.0.0.1:9"), std::string::npos) << wrong;
  for (const auto& [name, bytes] : sealed) EXPECT_EQ(slurp(store + "/" + name), bytes) << name;
  for (const auto& e : std::filesystem::directory_iterator(store))
    EXPECT_EQ(e.path().filename().string().find(".unreadable-"), std::string::npos) << e.path();

  const std::string right = run_once({});
  EXPECT_NE(right.find("\"peer\":\"127.0.0.1:9\""), std::string::npos) << right;
  auto back = [&](const char* name) { return atrest::read_side_file(key, store + "/" + name); };
  ASSERT_EQ(back("inbox.json").state, atrest::SideFileState::opened);
  EXPECT_EQ(messaging::parse_inbox(back("inbox.json").text).value(), inbox);
  ASSERT_EQ(back("groups.json").state, atrest::SideFileState::opened);
  EXPECT_EQ(messaging::parse_groups(back("groups.json").text).value(), groups);
  EXPECT_EQ(messaging::parse_peers(back("peers.json").text).value(), peers);
}

// The store's fault table through the real program. A store it must
// refuse (damage its open reads, a file cut short or gone, an id.key of
// another identity or none, which would make a fresh one) ends start-up
// with exit 1 and the store's own error, every file byte for byte as it
// was and no new id.key. A damaged record answers through the gateway as
// damaged with its coordinate and what is wrong, never as absent or
// empty, and its folder keeps listing it, saying so; the start after that
// answers as the table says.
class StoreFault : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StoreFault, AnswersThroughTheProgram) {
  using atrest_test::Stage;
  const atrest_test::Fault& fault = atrest_test::faults()[GetParam()];
  TempDir d;
  const std::string store = d / "data";
  atrest_test::build(store);
  const atrest_test::Outcome want = fault.apply(store);

  auto refused = [&](const atrest::StoreError& error) {
    const auto before = atrest_test::files_of(store);
    auto r = core::proc::run({kBin, "--headless", "--store", store, "--port", "0"}, "", std::chrono::seconds(20));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 1);
    EXPECT_EQ(r->err, "tovu-contact: " + (atrest::is_key_refusal(error) ? error.text
                                                                         : "opening store: " + error.display()) +
                          "\n");
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(atrest_test::changed(before, atrest_test::files_of(store)), "");
  };
  // Every record through GET /raw, the folder page and the counts. A
  // damaged message keeps its row and counts in its folder (never as
  // unread); a damaged folder table is said by every page that reads it,
  // which then shows no empty folder or store, and nothing starts a fresh
  // table over it or acts on a folder it cannot know.
  auto answers = [&](testsupport::Program& p, Stage stage, const atrest::StoreError& error) {
    ASSERT_TRUE(p.up()) << p.log();
    const bool table = stage == Stage::damaged && want.at == atrest_test::kFolderTable;
    const bool message = stage == Stage::damaged && !table;
    const std::size_t table_writes = atrest_test::log_writes_of(store, atrest_test::kFolderTable);
    const auto page = p.get("/mail?folder=1");
    EXPECT_EQ(page.status, 200);
    const auto counts = p.get("/mail/counts");
    const auto unread = p.get("/mail/unread");
    for (const atrest_test::Message& m : atrest_test::messages()) {
      SCOPED_TRACE(tovucoords::to_text(m.at));
      const auto raw = p.get("/raw?coord=" + tovucoords::to_text(m.at));
      if (message && m.at == want.at) {
        EXPECT_EQ(raw.status, 500) << raw.body;
        EXPECT_NE(raw.body.find(atrest::unreadable_text(error)), std::string::npos) << raw.body;
        EXPECT_NE(page.body.find("this message is damaged (" + tovucoords::to_text(m.at) + "): " + error.display()),
                  std::string::npos);
        continue;
      }
      EXPECT_EQ(raw.status, 200) << raw.body;
      EXPECT_NE(raw.body.find("\"subject\":\"" + m.subject + "\""), std::string::npos) << raw.body;
      if (!table) { EXPECT_NE(page.body.find(m.subject), std::string::npos); }
    }
    const auto absent = p.get("/raw?coord=70.1.1.9");
    EXPECT_EQ(absent.status, 404);
    EXPECT_NE(absent.body.find("absent \xE2\x80\x94 this store has no such record"), std::string::npos);
    if (!table) {
      const std::string n = message ? "3" : "4";
      EXPECT_EQ(counts.status, 200);
      EXPECT_NE(counts.body.find("{\"count\":4,\"folder\":1,\"name\":\"INBOX\",\"unread\":" + n + "}"),
                std::string::npos)
          << counts.body;
      EXPECT_EQ(unread.body, "{\"accounts\":[{\"folder\":1,\"name\":\"INBOX\",\"unread\":" + n + "}],\"total\":" + n + "}");
      return;
    }
    const std::string said = atrest::unreadable_line("folder table", atrest_test::kFolderTable, error);
    const auto raw = p.get("/raw?coord=70.0.0.1");
    EXPECT_EQ(raw.status, 500) << raw.body;
    EXPECT_NE(raw.body.find(atrest::unreadable_text(error)), std::string::npos) << raw.body;
    EXPECT_NE(page.body.find(said), std::string::npos) << page.body;
    for (const char* empty : {"no mail in this store yet", "this folder is empty.", "nothing to read here.",
                              "no folders yet", "<select name=\"folder\""})
      EXPECT_EQ(page.body.find(empty), std::string::npos) << empty;
    for (const auto* a : {&counts, &unread}) {
      EXPECT_EQ(a->status, 500) << a->body;
      EXPECT_NE(a->body.find(said), std::string::npos) << a->body;
    }
    // A rule naming a folder not there yet is kept, its folder not made.
    const auto rule = p.post("/mail/rules", {{"action", "save"}, {"field", "from"}, {"mode", "contains"},
                                             {"pattern", "@shop.example"}, {"folder", "Receipts"}, {"enabled", "on"}});
    EXPECT_EQ(rule.status, 200);
    EXPECT_NE(rule.body.find("rule saved, but its folder could not be made: " + said), std::string::npos) << rule.body;
    // A message of a folder that cannot be known is neither moved nor deleted.
    for (const char* action : {"/mail/delete", "/mail/move"}) {
      const std::string head = p.curl({"--data-urlencode", "coord=70.1.1.1", "--data-urlencode", "to=2", p.base() + action});
      EXPECT_EQ(head.rfind("HTTP/1.1 303", 0), 0u) << head;
      EXPECT_NE(head.find("&err=1"), std::string::npos) << head;
      EXPECT_EQ(p.get("/raw?coord=70.1.1.1").status, 200) << action;
    }
    const auto found = p.get("/search?q=kept");
    EXPECT_NE(found.body.find(said), std::string::npos) << found.body;
    EXPECT_EQ(found.body.find("nothing in mail matches"), std::string::npos);
    EXPECT_EQ(atrest_test::log_writes_of(store, atrest_test::kFolderTable), table_writes);
  };

  if (want.stage == Stage::refused) {
    refused(want.error);
    if (atrest::is_key_refusal(want.error)) {
      // The right key still opens everything.
      put(store + "/id.key", atrest_test::fixture_seed() + "\n");
      ::chmod((store + "/id.key").c_str(), 0600);
      testsupport::Program p(kBin, store, {});
      answers(p, Stage::opens, {});
    }
    return;
  }
  {
    testsupport::Program p(kBin, store, {});
    answers(p, want.stage, want.error);
    EXPECT_EQ(p.stop(), 0);
  }
  if (want.stage == Stage::opens) return;
  if (want.then == Stage::refused) {
    refused(want.then_error);
    return;
  }
  testsupport::Program p(kBin, store, {});
  answers(p, want.then, want.error);
}

INSTANTIATE_TEST_SUITE_P(Table, StoreFault, ::testing::Range(std::size_t(0), atrest_test::faults().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return atrest_test::test_name(info.param);
                         });

// Through the gateway a record that fails its check answers as damaged,
// with its coordinate and what is wrong, never as absent or empty: a
// sealed body that does not open, an image record and a log frame changed
// under the side index with the files' sizes and times kept. The mail
// folder keeps listing the damaged message, saying so.
TEST(Program, DamagedRecordsAnswerAsDamagedThroughTheGateway) {
  TempDir d;
  const std::string store = d / "data";
  std::filesystem::create_directory(store);
  auto id = tovu_app::read_or_create_identity(store + "/id.key");
  ASSERT_TRUE(id.ok()) << id.error();
  const tovucoords::Czyx sound{70, 1, 1, 1}, rotten{70, 1, 1, 2}, in_image{70, 1, 1, 3}, in_log{70, 1, 1, 4};
  const std::string kImageMark = "image-body-to-flip", kLogMark = "log-body-to-flip";
  {
    auto s = tovustore::durable::DurableStore::open(store + "/store.img");
    ASSERT_TRUE(s.ok());
    atrest::AtRest a(std::move(s.value()), atrest::key_from_identity(*id));
    tovucoords::TovuHeader h;
    h.title = "mail folders";
    ASSERT_TRUE(a.put_record({70, 0, 0, 1}, h, atrest::view("[{\"index\":1,\"name\":\"INBOX\"}]")).ok());
    h.title = "m";
    ASSERT_TRUE(a.put_record(sound, h, atrest::view("{\"subject\":\"sound\",\"uid\":1}")).ok());
    auto sealed = a.seal(atrest::view("{\"subject\":\"rotten\",\"uid\":2}"));
    ASSERT_TRUE(sealed.ok());
    (*sealed)[20] ^= 0x04;
    ASSERT_TRUE(a.store().put_record(rotten, h, *sealed).ok());
    // Plain bodies, so the byte to flip can be found in the files.
    ASSERT_TRUE(a.store().put_record(in_image, h, atrest::view(kImageMark)).ok());
    ASSERT_TRUE(a.checkpoint().ok());
    ASSERT_TRUE(a.store().put_record(in_log, h, atrest::view(kLogMark)).ok());
  }
  auto flip_kept = [&](const std::string& file, const std::string& mark) {
    const std::string path = store + "/" + file;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string bytes = slurp(path);
    const auto at = bytes.find(mark);
    ASSERT_NE(at, std::string::npos) << file;
    bytes[at] ^= 0x01;
    std::FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  flip_kept("store.img", kImageMark);
  flip_kept("store.wal", kLogMark);

  testsupport::Program p(kBin, store, {});
  ASSERT_TRUE(p.up()) << p.log();
  const std::string kDamaged = "damaged \xE2\x80\x94 corrupt: ";
  struct Case {
    tovucoords::Czyx at;
    int status;
    std::string body_start;
  };
  const Case cases[] = {
      {sound, 200, "{\"subject\":\"sound\""},
      {rotten, 500, kDamaged + "the sealed body at 70.1.1.2 does not open: it is damaged, or sealed under another key"},
      {in_image, 500, kDamaged + "the record at 70.1.1.3 is damaged: it does not match its checksum at byte "},
      {in_log, 500, kDamaged + "the record at 70.1.1.4 is damaged: it does not match its frame at byte "},
      {{70, 1, 1, 9}, 404, "absent \xE2\x80\x94 this store has no such record"},
  };
  for (const auto& c : cases) {
    auto a = p.get("/raw?coord=" + tovucoords::to_text(c.at));
    EXPECT_EQ(a.status, c.status) << tovucoords::to_text(c.at) << ": " << a.body;
    EXPECT_NE(a.body.find(c.body_start), std::string::npos) << a.body;
  }
  auto page = p.get("/mail?folder=1");
  EXPECT_EQ(page.status, 200);
  for (const char* coord : {"70.1.1.2", "70.1.1.3", "70.1.1.4"})
    EXPECT_NE(page.body.find(std::string("this message is damaged (") + coord + "): corrupt: "), std::string::npos)
        << coord;
  EXPECT_NE(page.body.find("sound"), std::string::npos);
}

// Window mode with no display to open: the window fails (status 101), and
// the address line it printed carries no launch token.
TEST(Program, WindowModeLineHidesTheToken) {
  TempDir d;
  std::vector<std::pair<std::string, std::string>> saved;
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    if (const char* x = getenv(v)) saved.emplace_back(v, x);
    unsetenv(v);
  }
  auto r = core::proc::run({kBin, "--store", d / "data", "--port", "0"}, "", std::chrono::seconds(20));
  for (const auto& [k, v] : saved) setenv(k.c_str(), v.c_str(), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 101);
  EXPECT_NE(r->err.find("tovu-contact: window url http://127.0.0.1:"), std::string::npos) << r->err;
  EXPECT_EQ(r->err.find("t="), std::string::npos) << r->err;
  EXPECT_EQ(r->out.find("t="), std::string::npos) << r->out;
}

// The README's first command builds what the README then names: every
// path under build/ it mentions is made by the targets scripts/run builds
// (this test runs from such a build), and each program among them is one
// of those targets.
TEST(Program, TheReadmesBuildPathsComeFromTheFirstCommand) {
  auto text = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  const std::string readme = text(std::string(TOVU_SOURCE_DIR) + "/README.md");
  const std::string run = text(std::string(TOVU_SOURCE_DIR) + "/scripts/run");
  ASSERT_FALSE(readme.empty());
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run, m, std::regex("cmake --build build [^\n]*--target ([^\n]*)")));
  const std::string targets = " " + m[1].str() + " ";
  std::set<std::string> named;
  const std::regex path("(^|[\\s`(])build/([A-Za-z0-9_./-]*[A-Za-z0-9_-])");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), path); it != std::sregex_iterator(); ++it)
    named.insert((*it)[2]);
  EXPECT_TRUE(named.count("src/main/tovu-zedazur") && named.count("tools/sorvaline/main/sorvaline"))
      << "the README names both programs";
  for (const auto& rel : named) {
    const std::filesystem::path p = std::filesystem::path(TOVU_BUILD_DIR) / rel;
    EXPECT_TRUE(std::filesystem::exists(p)) << "the README names build/" << rel << ", which the build does not make";
    if (std::filesystem::is_regular_file(p) && ::access(p.c_str(), X_OK) == 0) {
      EXPECT_NE(targets.find(" " + p.filename().string() + " "), std::string::npos)
          << "scripts/run does not build " << p.filename() << ": " << targets;
    }
  }
}

}  // namespace
