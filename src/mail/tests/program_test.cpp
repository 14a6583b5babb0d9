// The real tovu-zedazur program, headless, with its mail routes: imports
// posted as a browser posts them (curl -F), the polled counts, the folder
// table as the engine program dumps it, and a store that sorvaline syncs
// from a real Dovecot before and after the desktop program imports into it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>
#include <atomic>

#include "core/proc/proc.h"
#include "dovecot_env.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace {

using json = nlohmann::json;
using testsupport::slurp;

void write_file(const std::string& path, const std::string& text) { testsupport::put(path, text); }

struct TempDir : testsupport::TempDir {
  TempDir() : testsupport::TempDir("tovu-mail") {}
};

// One headless run of the program on a data directory.
struct Running {
  core::proc::Child child;
  std::string base, token;

  static std::optional<Running> start(const std::string& data) {
    auto c = core::proc::start({TOVU_ZEDAZUR_BIN, "--headless", "--store", data, "--port", "0"});
    if (!c.ok()) return std::nullopt;
    Running r{std::move(*c), "", ""};
    std::string buf;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string head = "TOVU Zedazur gateway (headless): ";
    while (buf.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd p{r.child.stdout_fd(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char tmp[4096];
      ssize_t k = ::read(r.child.stdout_fd(), tmp, sizeof tmp);
      if (k <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(k));
    }
    std::size_t at = buf.find(head);
    if (at == std::string::npos) return std::nullopt;
    std::string url = buf.substr(at + head.size(), buf.find('\n', at) - at - head.size());
    std::size_t t = url.find("?t=");
    r.token = url.substr(t + 3);
    r.base = url.substr(0, url.find('/', 7));
    return r;
  }

  // Ends the program the way the desktop session does and waits for it.
  void stop() {
    ::kill(child.pid(), SIGTERM);
    auto st = child.wait(std::chrono::seconds(15));
    EXPECT_TRUE(st.ok());
  }

  // curl with the launch cookie; returns the answer's head and body.
  std::string curl(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "60", "-b", "tovu_token=" + token};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = core::proc::run(argv, "", std::chrono::seconds(90));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->out : std::string();
  }
  std::string body(const std::string& path) const {
    std::string out = curl({base + path});
    std::size_t cut = out.find("\r\n\r\n");
    return cut == std::string::npos ? out : out.substr(cut + 4);
  }
  std::string location(const std::string& answer) const {
    std::smatch m;
    if (std::regex_search(answer, m, std::regex("\r\nLocation: ([^\r]*)\r\n"))) return m[1];
    return "";
  }
  std::string import_file(const std::string& file, const std::string& folder = "") const {
    std::vector<std::string> args = {"-F", "file=@" + file};
    if (!folder.empty()) args.insert(args.end(), {"-F", "folder=" + folder});
    args.push_back(base + "/mail/import");
    return curl(args);
  }
};

std::string seed_of(const std::string& data) {
  std::string key = slurp(data + "/id.key");
  while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
  return key;
}

core::proc::RunOutput sorvaline(const std::string& data, std::vector<std::string> args, const std::string& input = "") {
  std::vector<std::string> argv = {"env", "SORVALINE_KEY_HEX=" + seed_of(data), SORVALINE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--store", data + "/store.img"});
  auto r = core::proc::run(argv, input, std::chrono::seconds(60));
  EXPECT_TRUE(r.ok());
  return r.ok() ? *r : core::proc::RunOutput{};
}

const char kMbox[] =
    "From ann@example.org Tue Dec 15 10:00:00 2026\n"
    "From: Ann <ann@example.org>\nTo: me@example.org\nSubject: plain with a link\n"
    "Date: Tue, 15 Dec 2026 10:00:00 +0000\nMessage-ID: <p1@example.org>\n\n"
    "Have a look at https://example.org/report before Friday.\n\n"
    "From news@lists.example.org Tue Dec 15 11:00:00 2026\n"
    "From: Weekly News <news@lists.example.org>\nTo: me@example.org\nSubject: This week\n"
    "Date: Tue, 15 Dec 2026 11:00:00 +0000\nMessage-ID: <n1@lists.example.org>\n"
    "List-Id: Weekly News <weekly.lists.example.org>\n"
    "List-Unsubscribe: <https://lists.example.org/unsub?u=1>, <mailto:leave@lists.example.org>\n"
    "List-Unsubscribe-Post: List-Unsubscribe=One-Click\n"
    "MIME-Version: 1.0\nContent-Type: text/html; charset=utf-8\n\n"
    "<html><body><h1>This week</h1><p>News <a href=\"https://lists.example.org/a\">here</a>.</p></body></html>\n";

TEST(MailProgram, ImportCountsUnreadAndTheDumpedFolderTable) {
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  write_file(d / "two.mbox", kMbox);
  std::string answer = p->import_file(d / "two.mbox");
  ASSERT_NE(answer.find("HTTP/1.1 303"), std::string::npos) << answer;
  std::string loc = p->location(answer);
  EXPECT_EQ(loc, "/mail?folder=1&note=imported%202%20message%28s%29%20from%201%20file%28s%29%20into%20the%20store.");
  EXPECT_EQ(p->body("/mail/counts"), "{\"folders\":[{\"count\":2,\"folder\":1,\"name\":\"Imported\",\"unread\":0}]}");
  EXPECT_EQ(p->body("/mail/unread"), "{\"accounts\":[],\"total\":0}");
  p->stop();

  auto dump = sorvaline(data, {"--dump", "70.0.0.1"});
  EXPECT_EQ(dump.status, 0) << dump.err;
  EXPECT_NE(dump.out.find("[{\"attrs\":[\"Local\"],\"index\":1,\"name\":\"Imported\"}]"), std::string::npos) << dump.out;
  auto news = sorvaline(data, {"--dump", "70.1.1.2"});
  json rec = json::parse(news.out.substr(news.out.find('{')), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << news.out;
  EXPECT_EQ(rec["headers"]["list-unsubscribe-post"], "List-Unsubscribe=One-Click");
  EXPECT_EQ(rec["content_type"], "text/html");
  EXPECT_NE(rec["html"].get<std::string>().find("<h1>This week</h1>"), std::string::npos);
  auto plain = sorvaline(data, {"--dump", "70.1.1.1"});
  EXPECT_NE(plain.out.find("https://example.org/report"), std::string::npos) << plain.out;
}

TEST(MailProgram, HostileFilesImportOrRefuseCleanly) {
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);

  // A 0-byte file is no file at all; a truncated mbox keeps what it has;
  // a body line "From " starts a new message (no mbox escaping is assumed).
  write_file(d / "empty.mbox", "");
  std::string a = p->import_file(d / "empty.mbox");
  EXPECT_NE(a.find("HTTP/1.1 200"), std::string::npos) << a;
  EXPECT_NE(a.find("choose at least one .eml or mbox file"), std::string::npos);

  std::string cut = std::string(kMbox).substr(0, std::string(kMbox).size() - 60);
  write_file(d / "cut.mbox", cut);
  a = p->import_file(d / "cut.mbox");
  EXPECT_EQ(p->location(a).rfind("/mail?folder=1&note=imported%202%20message%28s%29", 0), 0u) << a;

  write_file(d / "from.mbox", "From a\nSubject: x\n\nline one\nFrom here on it is body\nand this line too\n");
  a = p->import_file(d / "from.mbox");
  EXPECT_EQ(p->location(a).rfind("/mail?folder=1&note=imported%202%20message%28s%29", 0), 0u) << a;

  write_file(d / "blank.mbox", "\n\r\n");
  a = p->import_file(d / "blank.mbox");
  EXPECT_NE(a.find("choose at least one .eml or mbox file"), std::string::npos) << a;

  // Larger than an upload may be: refused before anything is stored.
  {
    std::ofstream big(d / "big.eml", std::ios::binary);
    big << "Subject: big\n\n";
    std::string line(1023, 'a');
    line += '\n';
    for (int i = 0; i < 100 * 1024; ++i) big << line;
  }
  a = p->import_file(d / "big.eml");
  EXPECT_TRUE(a.find("HTTP/1.1 413") != std::string::npos || a.find("upload failed") != std::string::npos ||
              a.empty())
      << a.substr(0, 300);

  // A form that is not an upload.
  a = p->curl({"-d", "folder=1", p->base + "/mail/import"});
  EXPECT_NE(a.find("the import form needs a file upload"), std::string::npos) << a;

  // The store still answers and holds exactly the four messages.
  EXPECT_EQ(p->body("/mail/counts"), "{\"folders\":[{\"count\":4,\"folder\":1,\"name\":\"Imported\",\"unread\":0}]}");
  p->stop();
}

TEST(MailProgram, AFailingFileAndPollsWhileAnImportHoldsTheStore) {
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  // The first file is stored even though the second holds no message.
  write_file(d / "two.mbox", kMbox);
  write_file(d / "none.mbox", "From x");
  std::string a = p->curl({"-F", "file=@" + (d / "two.mbox"), "-F", "file=@" + (d / "none.mbox"), p->base + "/mail/import"});
  EXPECT_EQ(p->location(a), "/mail/import?note=import%20failed%3A%20the%20file%20holds%20no%20messages&err=1") << a;
  const std::string before = p->body("/mail/counts");
  EXPECT_EQ(before, "{\"folders\":[{\"count\":2,\"folder\":1,\"name\":\"Imported\",\"unread\":0}]}");

  // A large import holds the store; the polls answer at once meanwhile:
  // the counts from the cache, the unread count as busy (never as 0 new).
  std::string big;
  for (int i = 0; i < 8000; ++i)
    big += "From x\nFrom: a" + std::to_string(i) + "@example.org\nSubject: m" + std::to_string(i) + "\n\nbody\n";
  write_file(d / "big.mbox", big);
  std::string import_answer;
  std::atomic<bool> done{false};
  std::thread importer([&] {
    import_answer = p->import_file(d / "big.mbox");
    done = true;
  });
  bool saw_busy = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!saw_busy && std::chrono::steady_clock::now() < until) {
    std::string unread = p->body("/mail/unread");
    if (unread == "{\"accounts\":[],\"busy\":true,\"total\":0}") {
      saw_busy = true;
      EXPECT_EQ(p->body("/mail/counts"), before);
    } else {
      EXPECT_EQ(unread, "{\"accounts\":[],\"total\":0}");
      if (done) break;
    }
  }
  importer.join();
  EXPECT_TRUE(saw_busy) << "the import ended before a poll saw the store busy";
  EXPECT_NE(p->location(import_answer).find("imported%208000%20message"), std::string::npos) << import_answer;
  EXPECT_EQ(p->body("/mail/counts"), "{\"folders\":[{\"count\":8002,\"folder\":1,\"name\":\"Imported\",\"unread\":0}]}");
  p->stop();
}

TEST(MailProgram, SyncedAndImportedMailTogether) {
  auto dc = tovu_test::Dovecot::from_env();
  if (!dc.ok) GTEST_SKIP() << "no Dovecot (TOVU_DOVECOT_ENV)";
  std::string user = dc.new_user("mailcore");
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("a@x.org", "one", "first")).ok());
    ASSERT_TRUE(imap->append("INBOX", "(\\Seen)", tovu_test::message("b@x.org", "two", "second")).ok());
    ASSERT_TRUE(imap->create("Projects").ok());
    ASSERT_TRUE(imap->append("Projects", "", tovu_test::message("c@x.org", "three", "third")).ok());
  }
  TempDir d;
  std::string data = d / "data";
  auto p = Running::start(data);
  ASSERT_TRUE(p);
  // The account is saved through the settings form; its first sync checks
  // certificates against the system store, which does not know the test
  // server, so it fails and says so while the account stays saved.
  std::string a = p->curl({"--data-urlencode", "name=work", "--data-urlencode", "host=" + dc.host,
                           "--data-urlencode", "port=" + std::to_string(dc.imaps_port), "--data-urlencode",
                           "user=" + user, "--data-urlencode", "pass=" + dc.pass, "--data-urlencode", "tls=on",
                           p->base + "/mail/settings"});
  EXPECT_NE(a.find("the first sync failed"), std::string::npos) << a;
  p->stop();

  auto sync = sorvaline(data, {"--account", "work", "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;

  p = Running::start(data);
  ASSERT_TRUE(p);
  json counts = json::parse(p->body("/mail/counts"), nullptr, false);
  ASSERT_TRUE(counts.is_object());
  std::map<std::string, std::pair<int, int>> by_name;
  int inbox = 0;
  for (const auto& f : counts["folders"]) {
    by_name[f["name"]] = {f["count"], f["unread"]};
    if (f["name"] == "INBOX") inbox = f["folder"];
  }
  EXPECT_EQ(by_name["INBOX"], std::make_pair(2, 1)) << counts.dump();
  EXPECT_EQ(by_name["Projects"], std::make_pair(1, 1)) << counts.dump();
  ASSERT_NE(inbox, 0);
  json unread = json::parse(p->body("/mail/unread"), nullptr, false);
  EXPECT_EQ(unread["total"], 1) << unread.dump();
  EXPECT_EQ(unread["accounts"][0]["name"], user + " \xC2\xB7 INBOX");

  // An import into the server INBOX goes to the account's local folder.
  write_file(d / "two.mbox", kMbox);
  a = p->import_file(d / "two.mbox", std::to_string(inbox));
  std::string loc = p->location(a);
  EXPECT_NE(loc.find("INBOX%20is%20a%20server%20folder"), std::string::npos) << a;
  a = p->import_file(d / "two.mbox");
  EXPECT_NE(p->location(a).find("imported%202%20message"), std::string::npos) << a;
  p->stop();

  // New server mail forces a refill of the INBOX; then everything is there.
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("d@x.org", "four", "fourth")).ok());
  }
  sync = sorvaline(data, {"--account", "work", "--insecure"});
  ASSERT_EQ(sync.status, 0) << sync.err << sync.out;
  p = Running::start(data);
  ASSERT_TRUE(p);
  counts = json::parse(p->body("/mail/counts"), nullptr, false);
  std::multimap<std::string, std::pair<int, int>> after;
  for (const auto& f : counts["folders"]) after.emplace(f["name"], std::make_pair(int(f["count"]), int(f["unread"])));
  EXPECT_EQ(after.find("INBOX")->second, std::make_pair(3, 2)) << counts.dump();
  EXPECT_EQ(after.find("Projects")->second, std::make_pair(1, 1)) << counts.dump();
  // The import without a target found the account's local Imported folder
  // (the first folder of that name in folder order): all four are there.
  EXPECT_EQ(after.count("Imported"), 1u) << counts.dump();
  EXPECT_EQ(after.find("Imported")->second, std::make_pair(4, 0)) << counts.dump();
  p->stop();
}

}  // namespace
