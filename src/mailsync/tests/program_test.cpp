// The real tovu-zedazur against the real Dovecot: a sync job started by
// POST /mail/sync and followed through GET /mail/sync/state, account
// set-up from an address through a stand-in engine program (confirmed
// before anything is stored), and the account watchers (IDLE, a removed
// account, an edited password).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "atrest_test/store_faults.h"
#include "core/proc/proc.h"
#include "dovecot_env.h"
#include "hostile_server.h"
#include "testsupport/browser.h"
#include "testsupport/chromium.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"
#include "testsupport/service.h"
#include "testsupport/wait.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using testsupport::eventually;

// One headless run of the program; its standard error is collected.
class Program {
 public:
  static std::unique_ptr<Program> start(const std::string& data, std::vector<std::string> env,
                                        std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.insert(argv.end(), {TOVU_ZEDAZUR_BIN, "--headless", "--store", data, "--port", "0"});
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto c = core::proc::start(argv);
    if (!c.ok()) return nullptr;
    auto p = std::unique_ptr<Program>(new Program(std::move(*c)));
    if (!eventually([&] { return !p->url().empty(); }, 20s)) return nullptr;
    std::string url = p->url();
    p->token = url.substr(url.find("?t=") + 3);
    p->base = url.substr(0, url.find('/', 7));
    return p;
  }
  ~Program() {
    if (!ended_) {
      ::kill(child_.pid(), SIGTERM);
      (void)child_.wait(15s);
    }
    for (auto& t : readers_) t.join();
  }
  // SIGTERM, then its exit status once it ended within `most` (nothing
  // when it did not: it is killed).
  std::optional<int> terminate(std::chrono::milliseconds most) {
    ::kill(child_.pid(), SIGTERM);
    ended_ = true;
    auto st = child_.wait(most);
    if (st.ok()) return *st;
    child_.kill();
    return std::nullopt;
  }

  std::string err() {
    std::lock_guard<std::mutex> l(mu_);
    return err_;
  }
  std::string url() {
    std::lock_guard<std::mutex> l(mu_);
    const std::string head = "TOVU Zedazur gateway (headless): ";
    auto at = out_.find(head);
    if (at == std::string::npos) return "";
    auto end = out_.find('\n', at);
    if (end == std::string::npos) return "";
    return out_.substr(at + head.size(), end - at - head.size());
  }

  std::string curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60", "-b", "tovu_token=" + token,
                                     // as the program's own pages ask
                                     "-H", "Sec-Fetch-Site: same-origin"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = core::proc::run(argv, "", 90s);
    return r.ok() ? r->out : std::string();
  }
  std::string get(const std::string& path) const {
    std::string out = curl({base + path});
    auto cut = out.find("\r\n\r\n");
    return cut == std::string::npos ? out : out.substr(cut + 4);
  }
  std::string post(const std::string& path, const std::vector<std::string>& fields) const {
    std::vector<std::string> args;
    for (const auto& f : fields) args.insert(args.end(), {"--data-urlencode", f});
    args.push_back(base + path);
    return curl(args);
  }
  static std::string location(const std::string& answer) {
    std::smatch m;
    if (std::regex_search(answer, m, std::regex("\r\nLocation: ([^\r]*)\r\n"))) return m[1];
    return "";
  }
  // The INBOX count of GET /mail/counts (-1 when there is none).
  long inbox_count() const {
    json c = json::parse(get("/mail/counts"), nullptr, false);
    if (!c.is_object()) return -1;
    for (const auto& f : c["folders"])
      if (f["name"] == "INBOX") return f["count"];
    return -1;
  }
  // Waits for the job to end; its finished text.
  std::string job_done() const {
    std::string done;
    eventually(
        [&] {
          json s = json::parse(get("/mail/sync/state"), nullptr, false);
          if (!s.is_object() || s["running"] != false || s["done"] == "") return false;
          done = s["done"];
          return true;
        },
        60s);
    return done;
  }

  std::string base, token;

 private:
  explicit Program(core::proc::Child c) : child_(std::move(c)) {
    readers_.emplace_back([this] { drain(child_.stdout_fd(), out_); });
    readers_.emplace_back([this] { drain(child_.stderr_fd(), err_); });
  }
  void drain(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard<std::mutex> l(mu_);
      into.append(buf, static_cast<std::size_t>(n));
    }
  }
  core::proc::Child child_;
  bool ended_ = false;
  std::mutex mu_;
  std::string out_, err_;
  std::vector<std::thread> readers_;
};

std::map<std::string, std::string> env_file() {
  std::map<std::string, std::string> kv;
  const char* path = std::getenv("TOVU_DOVECOT_ENV");
  if (!path) return kv;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return kv;
}

// Logins of `user` that Dovecot has logged so far.
std::size_t logins(const std::string& user) {
  std::string log = testsupport::slurp(env_file()["DOVECOT_DIR"] + "/dovecot.log");
  std::size_t n = 0, at = 0;
  const std::string needle = "Login: user=<" + user + ">";
  while ((at = log.find(needle, at)) != std::string::npos) {
    ++n;
    at += needle.size();
  }
  return n;
}

std::vector<std::string> account_form(const tovu_test::Dovecot& dc, const std::string& id, const std::string& user,
                                      const std::string& pass) {
  return {"id=" + id, "name=work", "host=" + dc.host, "port=" + std::to_string(dc.imaps_port), "user=" + user,
          "pass=" + pass, "tls=on"};
}

void deliver(const tovu_test::Dovecot& dc, const std::string& user, const std::string& subject) {
  auto imap = dc.session(user, dc.pass);
  ASSERT_TRUE(imap);
  ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("a@x.org", subject, "body of " + subject)).ok());
}

TEST(MailSyncProgram, SyncJobReportsAndFillsTheInbox) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  const std::string user = dc.new_user("syncjob");
  for (const char* s : {"one", "two", "three"}) deliver(dc, user, s);
  testsupport::TempDir d("mailsync-prog");
  auto p = Program::start(d / "data", {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->get("/mail/sync/state"), R"({"done":"","done_at":0,"progress":"","ready_at":0,"running":false})");
  EXPECT_NE(p->get("/mail/sync/status").find("no sync has run in this session yet"), std::string::npos);
  // An account saved with its own id is not synced by the settings form.
  ASSERT_NE(p->post("/mail/settings", account_form(dc, "w1", user, dc.pass)).find("account " + user + " saved."),
            std::string::npos);

  std::string a = p->post("/mail/sync", {"account=w1"});
  EXPECT_NE(a.find("HTTP/1.1 303"), std::string::npos) << a;
  EXPECT_EQ(Program::location(a), "/mail/sync/status");
  std::string done = p->job_done();
  EXPECT_EQ(done.rfind("synced 3 messages from ", 0), 0u) << done;
  EXPECT_EQ(p->inbox_count(), 3);
  json s = json::parse(p->get("/mail/sync/state"));
  EXPECT_GT(s["done_at"].get<std::uint64_t>(), 0u);
  std::string status = p->get("/mail/sync/status");
  EXPECT_NE(status.find("sync \xE2\x80\x94 " + user), std::string::npos);
  EXPECT_NE(status.find("class=\"syncnote\">synced 3 messages"), std::string::npos) << status;
  EXPECT_NE(status.find("open the mailbox"), std::string::npos);

  // A second job finds nothing new; an unknown account syncs nothing.
  deliver(dc, user, "four");
  EXPECT_EQ(Program::location(p->post("/mail/sync", {"account=WORK"})), "/mail/sync/status");
  EXPECT_EQ(p->job_done().rfind("synced 1 message ", 0), 0u);
  EXPECT_EQ(p->inbox_count(), 4);
  EXPECT_EQ(Program::location(p->post("/mail/sync", {"account=nobody", "folder=4"})),
            "/mail?folder=4&note=no%20account%20to%20sync%20%E2%80%94%20add%20one%20under%20the%20gear.&err=1");

  // A folder table whose seal no longer opens: the job refuses with what
  // is wrong and writes no fresh table over it, though new mail waits.
  ASSERT_EQ(p->terminate(15s), 0);
  p.reset();
  const tovucoords::Czyx table{70, 0, 0, 1};
  atrest_test::damage_seal(d / "data", table);
  const std::size_t writes = atrest_test::log_writes_of(d / "data", table);
  deliver(dc, user, "five");
  p = Program::start(d / "data", {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  EXPECT_EQ(Program::location(p->post("/mail/sync", {"account=w1"})), "/mail/sync/status");
  done = p->job_done();
  EXPECT_EQ(done.rfind("sync failed", 0), 0u) << done;
  EXPECT_NE(done.find("the document at 70.0.0.1 could not be read (corrupt: the sealed body at 70.0.0.1 does not "
                      "open: it is damaged, or sealed under another key); it was left untouched"),
            std::string::npos)
      << done;
  EXPECT_EQ(p->inbox_count(), -1);  // counts answer the damage, not an empty list
  ASSERT_EQ(p->terminate(15s), 0);
  EXPECT_EQ(atrest_test::log_writes_of(d / "data", table), writes);
}

std::string engine_script(const testsupport::TempDir& d, const tovu_test::Dovecot& dc, const std::string& user) {
  const std::string path = d / "fake-sorvaline";
  testsupport::put(path, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (d / "engine-args") +
                             "'\ncat > '" + (d / "engine-stdin") +
                             "'\necho 'looking at the domain'\n"
                             "echo '{\"ok\":true,\"host\":\"" + dc.host + "\",\"port\":" + std::to_string(dc.imaps_port) +
                             ",\"tls\":true,\"user\":\"" + user +
                             "\",\"source\":\"test\",\"smtp\":{\"host\":\"127.0.0.1\",\"port\":587,\"mode\":\"starttls\"}}'\n");
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(MailSyncProgram, SetUpFromAnAddressStoresOnlyAfterConfirming) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  const std::string user = dc.new_user("autosetup");
  deliver(dc, user, "hello");
  testsupport::TempDir d("mailsync-auto");
  auto p = Program::start(d / "data", {"SSL_CERT_FILE=" + dc.ca, "SORVALINE=" + engine_script(d, dc, user)});
  ASSERT_TRUE(p);
  const std::string address = user + "@example.org";

  // Refusals come back on the settings page, nothing started.
  const std::string refused = p->post("/mail/settings/auto", {"email=nobody", "pass=x"});
  EXPECT_NE(refused.find("give a full email address, like "), std::string::npos);
  // The whole settings page, with the address kept in the set-up form.
  EXPECT_NE(refused.find("set up from an address"), std::string::npos) << refused;
  EXPECT_NE(refused.find("value=\"nobody\""), std::string::npos) << refused;
  EXPECT_NE(p->post("/mail/settings/auto", {"email=" + address, "pass= "}).find("no saved password for this address"),
            std::string::npos);

  std::string a = p->post("/mail/settings/auto?folder=0", {"email= " + address + " ", "pass=" + dc.pass, "name=Me"});
  const std::string wait = "/mail/settings/auto?email=" + user + "%40example.org&folder=0";
  ASSERT_EQ(Program::location(a), wait) << a;
  std::string page;
  ASSERT_TRUE(eventually(
      [&] {
        page = p->get(wait);
        return page.find("looking up the server for this mailbox") == std::string::npos;
      },
      20s));
  // What was found is shown; nothing is stored or synced yet.
  EXPECT_NE(page.find("smtp 127.0.0.1:587 starttls"), std::string::npos) << page;
  EXPECT_NE(page.find("imap " + dc.host + ":" + std::to_string(dc.imaps_port) + " tls"), std::string::npos) << page;
  EXPECT_EQ(page.find(dc.pass), std::string::npos) << "the page shows the password";
  EXPECT_EQ(p->get("/mail/counts"), R"({"folders":[]})");
  EXPECT_EQ(logins(user), 1u) << "only the test's own delivery logged in";
  // The engine had the password on standard input, not on its command line.
  EXPECT_EQ(testsupport::slurp(d / "engine-args"), "--discover\n" + address + "\n");
  EXPECT_EQ(testsupport::slurp(d / "engine-stdin"), dc.pass + "\n");

  a = p->post("/mail/settings/auto?folder=0", {"action=confirm", "email=" + address});
  ASSERT_EQ(Program::location(a), "/mail/sync/status") << a;
  EXPECT_EQ(p->job_done().rfind("synced 1 message ", 0), 0u);
  EXPECT_EQ(p->inbox_count(), 1);
  // Confirmed once: the lookup is used up.
  EXPECT_NE(p->post("/mail/settings/auto", {"action=confirm", "email=" + address})
                .find("no lookup is running for this address"),
            std::string::npos);
  EXPECT_NE(p->get(wait).find("no lookup is running for this address"), std::string::npos);
}

// A new user's first hour in a browser: the printed address, the empty
// mail page that points to the account form, adding an account, its first
// sync, reading, a sync by the button, and a second account whose sync
// fails, each page's note checked on the way.
TEST(MailSyncProgram, FirstHourInABrowser) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  TOVU_NEED_SERVICE(testsupport::have_chromium(), "Chromium (/usr/bin/chromium or CHROMIUM_BIN)");
  const std::string user = dc.new_user("journey");
  deliver(dc, user, "first steps");
  testsupport::TempDir d("mailsync-journey");
  auto p = Program::start(d / "data", {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  auto browser = testsupport::Browser::start();
  ASSERT_TRUE(browser.ok()) << browser.error();
  testsupport::Browser& b = **browser;
  auto dom = [&] { return b.dom().value_or(""); };
  auto text_of = [&](const std::string& selector) {
    auto t = b.eval("(function(){var e=document.querySelector(" + json(selector).dump() +
                    ");return e?e.textContent:'';})()");
    return t.value_or("");
  };
  // Fills the account form (the one that saves) and sends it.
  auto add_account = [&](const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string js = "(function(){var f=[...document.forms].find(function(f){var a=f.querySelector("
                     "'input[name=action]');return a&&a.value==='save';});";
    for (const auto& [k, v] : fields) js += "f.elements[" + json(k).dump() + "].value=" + json(v).dump() + ";";
    js += "f.id='acctform';return 'ok';})()";
    ASSERT_EQ(b.eval(js).value_or(""), "ok");
    ASSERT_TRUE(b.click("#acctform button[type=submit]").ok());
  };
  // The status page follows the job to the mail page by itself.
  auto lands_on_mail = [&] {
    return eventually(
        [&] {
          auto u = b.url();
          return u.ok() && u->find("/mail?folder=") != std::string::npos && !text_of("p.syncnote").empty();
        },
        60s);
  };

  // The printed address, as a user pastes it: the cookie is set and the
  // token leaves the address bar.
  ASSERT_TRUE(b.open(p->base + "/mail?t=" + p->token).ok());
  EXPECT_EQ(*b.url(), p->base + "/mail");
  EXPECT_NE(text_of("p.syncnote.firstrun").find("no mail account yet"), std::string::npos) << dom();
  EXPECT_EQ(dom().find("this folder is empty"), std::string::npos) << "no account: the way forward, not an empty folder";
  ASSERT_TRUE(b.click("p.firstrun a[href^=\"/mail/settings\"]").ok());
  EXPECT_NE(dom().find("add an account"), std::string::npos);

  add_account({{"name", "work"}, {"host", dc.host}, {"port", std::to_string(dc.imaps_port)}, {"user", user},
               {"pass", dc.pass}, {"address", "journey@example.org"}});
  ASSERT_NE(b.url()->find("/mail?folder="), std::string::npos) << *b.url() << dom();
  EXPECT_EQ(*b.eval("document.querySelector('p.syncnote').className"), "syncnote");
  EXPECT_NE(text_of("p.syncnote").find("added \xE2\x80\x94 synced 1 message(s)"), std::string::npos) << dom();
  ASSERT_TRUE(b.click("a.msgrow").ok());
  EXPECT_NE(dom().find("first steps"), std::string::npos);
  EXPECT_NE(dom().find("body of first steps"), std::string::npos) << dom();

  deliver(dc, user, "second steps");
  ASSERT_TRUE(b.click("button.gearbtn").ok());
  ASSERT_TRUE(lands_on_mail()) << dom();
  EXPECT_EQ(*b.eval("document.querySelector('p.syncnote').className"), "syncnote");
  EXPECT_EQ(text_of("p.syncnote").rfind("synced 1 message ", 0), 0u) << dom();

  // A second account whose server is not there: its failures read as
  // failures, and the folder picker tells the two INBOXes apart.
  ASSERT_TRUE(b.click(".mailacts a[href=\"/mail/settings\"]").ok());
  add_account({{"name", "gone"}, {"host", "127.0.0.1"}, {"port", "1"}, {"user", "gone@example.org"}, {"pass", "x"}});
  EXPECT_NE(text_of("p.errnote").find("the first sync failed"), std::string::npos) << dom();
  ASSERT_EQ(b.eval("(function(){var c=[...document.querySelectorAll('.acct')].find(function(e){"
                   "return e.querySelector('.nm').textContent.indexOf('gone@example.org')===0&&"
                   "e.querySelector('form[action=\"/mail/sync\"]');});if(!c)return 'none';"
                   "c.querySelector('form[action=\"/mail/sync\"] button').id='syncgone';return 'ok';})()")
                .value_or(""),
            "ok");
  ASSERT_TRUE(b.click("#syncgone").ok());
  ASSERT_TRUE(lands_on_mail()) << dom();
  EXPECT_NE(b.url()->find("&err=1"), std::string::npos) << *b.url();
  EXPECT_EQ(*b.eval("document.querySelector('p.syncnote').className"), "syncnote serr");
  EXPECT_EQ(text_of("p.syncnote").rfind("sync failed", 0), 0u) << dom();
  const std::string options = b.eval("[...document.querySelectorAll('select[name=folder] option')]"
                                     ".map(function(o){return o.textContent;}).join('|')")
                                  .value_or("");
  EXPECT_NE(options.find(user + " \xC2\xB7 INBOX (2"), std::string::npos) << options;
  EXPECT_NE(options.find("gone@example.org \xC2\xB7 INBOX (0"), std::string::npos) << options;
}

TEST(MailSyncProgram, WatchersFollowIdleRemovalAndEditedPasswords) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  const std::string user = dc.new_user("watch");
  const std::string other = dc.new_user("watch-pw");
  testsupport::TempDir d("mailsync-watch");
  {
    auto setup = Program::start(d / "data", {"SSL_CERT_FILE=" + dc.ca});
    ASSERT_TRUE(setup);
    setup->post("/mail/settings", account_form(dc, "w1", user, dc.pass));
    // The second account starts with a wrong password.
    setup->post("/mail/settings", account_form(dc, "w2", other, "wrong"));
  }
  // Started again, the supervisor's first pass finds both at once.
  auto p = Program::start(d / "data", {"SSL_CERT_FILE=" + dc.ca}, {"--poll", "10"});
  ASSERT_TRUE(p);
  ASSERT_TRUE(eventually([&] { return logins(user) >= 1; }, 15s)) << p->err();

  // Well inside the poll interval plus a sync (the latency itself is
  // measured by the benchmark). Mail keeps arriving until the inbox shows
  // it: the login is logged before IDLE begins, and a message delivered in
  // between is no news to the watch.
  int sent = 0;
  auto last = std::chrono::steady_clock::time_point();
  ASSERT_TRUE(eventually(
      [&] {
        if (p->inbox_count() >= 1) return true;
        if (std::chrono::steady_clock::now() - last > 500ms) {
          deliver(dc, user, "live " + std::to_string(++sent));
          last = std::chrono::steady_clock::now();
        }
        return false;
      },
      15s))
      << p->err();
  EXPECT_NE(p->err().find("tovu-contact: live sync for " + user + ": "), std::string::npos) << p->err();

  // The wrong password fails; fixed, the next cycle uses it.
  ASSERT_TRUE(eventually([&] { return p->err().find("live sync failed for work") != std::string::npos; }, 40s))
      << p->err();
  p->post("/mail/settings", account_form(dc, "w2", other, dc.pass));
  ASSERT_TRUE(eventually([&] { return p->err().find("live sync for " + other) != std::string::npos; }, 40s)) << p->err();

  // Removed: the watcher ends, and new mail brings no login.
  std::string removed = p->post("/mail/settings", {"action=delete", "id=w1"});
  ASSERT_NE(removed.find("removed"), std::string::npos) << removed;
  deliver(dc, user, "after removal");
  ASSERT_TRUE(eventually([&] { return p->err().find("account w1 was removed; its watcher ends") != std::string::npos; },
                       20s))
      << p->err();
  const std::size_t seen = logins(user);
  // Nothing may log in again for more than one poll interval; a login
  // fails the test as soon as it shows.
  EXPECT_FALSE(eventually([&] { return logins(user) > seen; }, 12s)) << "a removed account logged in again";
}

// Stopped in the middle of a long sync whose server went silent inside a
// FETCH, the program ends within its shutdown deadline (well before the
// read time-out) and closes the store cleanly: what the earlier folders
// brought is there on the next start.
TEST(MailSyncProgram, StoppedInAStalledSyncItExitsInTimeWithTheStoreClosed) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  auto server = tovu_test::start_hostile("stall", dc);
  ASSERT_TRUE(server) << "the hostile server gave no port";
  const std::string port = std::to_string(server->port);
  std::mutex mu;
  std::string said = server->rest;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(server->child.stdout_fd(), buf, sizeof buf)) > 0;) {
      std::lock_guard<std::mutex> l(mu);
      said.append(buf, static_cast<std::size_t>(n));
    }
  });
  auto heard = [&](const std::string& what) {
    std::lock_guard<std::mutex> l(mu);
    return said.find(what) != std::string::npos;
  };

  testsupport::TempDir d("mailsync-stall");
  {
    auto p = Program::start(d / "data", {"SSL_CERT_FILE=" + dc.ca});
    ASSERT_TRUE(p);
    p->post("/mail/settings", {"id=h1", "name=stalling", "host=" + dc.host, "port=" + port, "user=u", "pass=p",
                               "tls=on"});
    ASSERT_EQ(Program::location(p->post("/mail/sync", {"account=h1"})), "/mail/sync/status");
    ASSERT_TRUE(eventually([&] { return heard("STALL"); }, 30s)) << p->err();
    auto t0 = std::chrono::steady_clock::now();
    auto status = p->terminate(20s);
    ASSERT_TRUE(status) << "still running 20 s after SIGTERM\n" << p->err();
    EXPECT_EQ(*status, 0) << p->err();
    // The shutdown deadline is 5 s and the read time-out 30 s.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << p->err();
    EXPECT_EQ(p->err().find("still running at the stop deadline"), std::string::npos) << p->err();
    EXPECT_EQ(p->err().find("still in use at shutdown"), std::string::npos) << p->err();
  }
  server->child.kill();
  reader.join();
  // Closed cleanly: the clean marker is there and the lock is gone.
  EXPECT_TRUE(std::filesystem::exists(d / "data/store.clean"));
  EXPECT_FALSE(std::filesystem::exists(d / "data/store.lock"));
  auto again = Program::start(d / "data", {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->inbox_count(), 1) << again->err();
}

}  // namespace
