// Mail actions reach the message where the server holds it, whatever folder
// shows it: the real program against Dovecot, the server read after every
// action with the test's own IMAP session. A mailbox with INBOX, Work and
// Junk, where each message's subject and attachment name its folder and
// uid; a rule files INBOX mail into Work, the spam filter into Junk.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "account_support.h"
#include "core/crypto/bytes.h"
#include "core/proc/proc.h"
#include "core/util.h"
#include "dovecot_env.h"
#include "program_support.h"
#include "sorvaline/engine_docs.h"
#include "testsupport/service.h"
#include "testsupport/wait.h"

namespace {

using json = nlohmann::json;
using mailtest::block_address;
using mailtest::counts_of;
using mailtest::listed;
using mailtest::post;
using mailtest::Running;
using mailtest::run_sorvaline;
using mailtest::seed_of;
using mailtest::TempDir;

// "Folder uid" names a message on the server; the body of its one
// attachment, "Folder-uid.txt", says the same.
std::string placed(const std::string& folder, int uid, const std::string& subject, const std::string& from,
                   const std::string& extra = "") {
  const std::string name = folder + "-" + std::to_string(uid) + ".txt";
  const std::string bytes = folder + " " + std::to_string(uid);
  return "From: " + from + "\r\nTo: me@example.org\r\nSubject: " + subject +
         "\r\nDate: Tue, 15 Dec 2026 10:0" + std::to_string(uid) + ":00 +0000\r\nMessage-ID: <" + name +
         "@test>\r\n" + extra + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
         "--b1\r\nContent-Type: text/plain\r\n\r\nsee the file\r\n"
         "--b1\r\nContent-Type: text/plain; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" +
         name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
         core::crypto::base64_encode(atrest::view(bytes)) + "\r\n--b1--\r\n";
}

// What the server holds: "Folder:uid" -> (subject, flags).
using Snapshot = std::map<std::string, std::pair<std::string, std::string>>;

Snapshot server_state(const tovu_test::Dovecot& dc, const std::string& user, const std::vector<std::string>& boxes) {
  Snapshot out;
  auto s = dc.session(user, dc.pass);
  EXPECT_TRUE(s);
  if (!s) return out;
  for (const auto& box : boxes) {
    auto info = s->select(box);
    if (!info || info->exists == 0) continue;
    auto st = s->fetch("1:*", "(UID FLAGS ENVELOPE)", false, [&](sorvaline::imap::FetchData&& d) {
      std::set<std::string> flags;
      for (const auto& f : d.flags.value_or(std::vector<std::string>{}))
        if (f != "\\Recent") flags.insert(f);
      std::string joined;
      for (const auto& f : flags) joined += " " + f;
      out[box + ":" + std::to_string(d.uid.value_or(0))] = {
          d.envelope && d.envelope->subject ? *d.envelope->subject : "", joined};
    });
    EXPECT_TRUE(st.ok()) << st.error();
  }
  return out;
}

// "-Folder:uid" gone, "+Folder:subject flags" new, "~Folder:uid flags"
// changed flags.
std::vector<std::string> changes(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> out;
  for (const auto& [k, v] : before) {
    auto it = after.find(k);
    if (it == after.end()) out.push_back("-" + k);
    else if (it->second != v) out.push_back("~" + k + it->second.second);
  }
  for (const auto& [k, v] : after)
    if (!before.count(k)) out.push_back("+" + k.substr(0, k.find(':')) + ":" + v.first + v.second);
  std::sort(out.begin(), out.end());
  return out;
}

// Waits until the program has finished `n` folder refreshes (the reader
// starts one for each folder it lists), so none runs behind the test's
// back later.
void wait_folder_syncs(Running& p, int n) {
  auto count = [](const std::string& err) {
    int k = 0;
    for (std::size_t at = err.find("folder sync: "); at != std::string::npos; at = err.find("folder sync: ", at + 1)) ++k;
    return k;
  };
  std::string err;
  EXPECT_TRUE(testsupport::read_until(p.child.stderr_fd(), err, core::net::Deadline::after(std::chrono::seconds(20)),
                                      [&](const std::string& b) { return count(b) >= n; }))
      << err;
}

void doveadm(const tovu_test::Dovecot& dc, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"doveadm", "-c", dc.conf};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = core::proc::run(argv, "", std::chrono::seconds(30));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 0) << r->err;
}

// The mailbox: INBOX 1-3 filed into Work by a rule, INBOX 4 and 5 into
// Junk by the server's spam flag, INBOX 6 into Junk as a blocked sender;
// Work and Junk hold their own six. `feeds`: a folder Feeds whose one
// message the rule files into Work too.
struct Mailbox {
  std::string user, data;
  std::optional<Running> p;
  int inbox = 0, work = 0, junk = 0, archive = 0;
  int reunions = 0;  // "R&AOk-unions" on the server, "Réunions" to read
};

void fill(const tovu_test::Dovecot& dc, TempDir& d, Mailbox& m, bool feeds = false) {
  m.user = dc.new_user("placed");
  {
    auto imap = dc.session(m.user, dc.pass);
    ASSERT_TRUE(imap);
    ASSERT_TRUE(imap->create("Work").ok());
    ASSERT_TRUE(imap->create("Junk").ok());
    ASSERT_TRUE(imap->create("R&AOk-unions").ok());
    for (int uid = 1; uid <= 6; ++uid) {
      const std::string n = std::to_string(uid);
      std::string subject = "INBOX " + n, from = "inbox" + n + "@example.org", extra;
      if (uid <= 3) subject += " to Work";
      if (uid == 4 || uid == 5) extra = "X-Spam-Flag: YES\r\n";
      if (uid == 6) from = "blocked@example.org";
      ASSERT_TRUE(imap->append("INBOX", "", placed("INBOX", uid, subject, from, extra)).ok());
      ASSERT_TRUE(imap->append("Work", "", placed("Work", uid, "Work " + n, "work" + n + "@example.org")).ok());
      ASSERT_TRUE(imap->append("Junk", "", placed("Junk", uid, "Junk " + n, "junk" + n + "@example.org")).ok());
    }
    if (feeds) {
      ASSERT_TRUE(imap->create("Feeds").ok());
      ASSERT_TRUE(imap->append("Feeds", "", placed("Feeds", 1, "Feeds 1 to Work", "feeds@example.org")).ok());
    }
  }
  m.data = d / "data";
  m.p = Running::start(m.data);
  ASSERT_TRUE(m.p);
  m.p->stop();
  block_address(m.data, "blocked@example.org");
  m.p = Running::start(m.data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(m.p);
  std::string a = post(*m.p, "/mail/rules",
                       {"field=subject", "mode=contains", "pattern=to Work", "folder=Work", "enabled=on"});
  ASSERT_NE(a.find("rule saved."), std::string::npos) << a;
  a = post(*m.p, "/mail/settings",
           {"name=work", "host=" + dc.host, "port=" + std::to_string(dc.imaps_port), "user=" + m.user,
            "pass=" + dc.pass, "tls=on"});
  ASSERT_EQ(m.p->location(a).rfind("/mail?folder=", 0), 0u) << a;
  (void)m.p->body("/mail");  // the reader seats the local Archive
  auto counts = counts_of(*m.p);
  m.inbox = counts["INBOX"].folder;
  m.work = counts["Work"].folder;
  m.junk = counts["Junk"].folder;
  m.archive = counts["Archive"].folder;
  m.reunions = counts["R\xC3\xA9unions"].folder;
  ASSERT_TRUE(m.inbox && m.work && m.junk && m.archive && m.reunions) << m.p->body("/mail/counts");
  // Opening a folder syncs it in the background; a listing taken while
  // that sync holds the store is asked again.
  const std::size_t work_rows = feeds ? 10u : 9u;
  ASSERT_TRUE(testsupport::eventually([&] { return listed(*m.p, m.work).size() == work_rows; }))
      << m.p->body("/mail/counts");
  ASSERT_TRUE(testsupport::eventually([&] { return listed(*m.p, m.junk).size() == 9u; }))
      << m.p->body("/mail/counts");
  wait_folder_syncs(*m.p, 2);
}

// One action on the message listed in plane `shown` under `subject`; its
// answer (the redirect, or the attachment's answer).
std::string act(const Mailbox& m, const std::string& action, int shown, const std::string& subject) {
  const Running& p = *m.p;
  auto rows = listed(p, shown);
  EXPECT_EQ(rows.count(subject), 1u) << action << " " << subject;
  const std::string coord = rows[subject];
  if (action == "open") {
    // Without a note the reader marks it read, here and on the server.
    (void)p.body("/mail?folder=" + std::to_string(shown) + "&msg=" + coord);
    return "";
  }
  if (action == "attachment") return p.curl({p.base + "/mail/attach?msg=" + coord + "&i=0"});
  if (action == "flag") return post(p, "/mail/flag", {"coord=" + coord, "action=read"});
  if (action == "delete") return post(p, "/mail/delete", {"coord=" + coord});
  if (action == "not junk") return post(p, "/mail/spam", {"coord=" + coord, "action=ham"});
  if (action == "archive") return post(p, "/mail/move", {"to=" + std::to_string(m.archive), "coord=" + coord});
  if (action == "file") return post(p, "/mail/move", {"to=" + std::to_string(m.reunions), "coord=" + coord});
  if (action == "block") return post(p, "/mail/block", {"coord=" + coord});
  ADD_FAILURE() << "no action " << action;
  return "";
}

int shown_plane(const Mailbox& m, const std::string& name) { return name == "Work" ? m.work : m.junk; }

struct Row {
  std::string action, shown, subject;
  std::vector<std::string> change;  // on the server; sorted
};

TEST(MailPlacement, EachActionChangesExactlyTheMessageItNames) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  TempDir d;
  Mailbox m;
  fill(dc, d, m);
  if (HasFatalFailure()) return;
  const std::vector<std::string> boxes = {"INBOX", "Work", "Junk", "R&AOk-unions"};
  // In order, each on its own message; "flag" leaves INBOX 2 read before
  // "block" moves it; "file" moves into the folder whose name the server
  // sends in modified UTF-7.
  const std::vector<Row> rows = {
      {"open", "Work", "INBOX 1 to Work", {"~INBOX:1 \\Seen"}},
      {"attachment", "Work", "INBOX 1 to Work", {}},
      {"flag", "Work", "INBOX 2 to Work", {"~INBOX:2 \\Seen"}},
      {"delete", "Junk", "INBOX 4", {"-INBOX:4"}},
      {"not junk", "Junk", "INBOX 5", {}},
      {"archive", "Work", "INBOX 3 to Work", {"-INBOX:3"}},
      {"block", "Work", "INBOX 2 to Work", {"+Junk:INBOX 2 to Work \\Seen", "-INBOX:2"}},
      {"file", "Work", "Work 5", {"+R&AOk-unions:Work 5", "-Work:5"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.action + " " + r.subject);
    const Snapshot before = server_state(dc, m.user, boxes);
    std::string answer = act(m, r.action, shown_plane(m, r.shown), r.subject);
    if (r.action == "open") {
      ASSERT_TRUE(testsupport::eventually(
          [&] { return changes(before, server_state(dc, m.user, boxes)) == r.change; }, std::chrono::seconds(15),
          std::chrono::milliseconds(100)))
          << ::testing::PrintToString(changes(before, server_state(dc, m.user, boxes)));
    } else if (r.action == "attachment") {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer.substr(0, 300);
      EXPECT_NE(answer.find("filename=\"INBOX-1.txt\""), std::string::npos) << answer.substr(0, 300);
      EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), "INBOX 1");
    } else {
      EXPECT_EQ(m.p->location(answer).find("err=1"), std::string::npos) << answer;
    }
    if (r.action == "file") {
      EXPECT_NE(m.p->location(answer).find(core::pct_encode("moved to R\xC3\xA9unions on the server")),
                std::string::npos) << answer;
    }
    EXPECT_EQ(changes(before, server_state(dc, m.user, boxes)), r.change);
  }
  // Not junk kept the server as it was and lists the message in INBOX.
  EXPECT_EQ(listed(*m.p, m.inbox).count("INBOX 5"), 1u);
  EXPECT_EQ(listed(*m.p, m.archive).count("INBOX 3 to Work"), 1u);
  // The folder is shown by its name, the server keeps its own.
  EXPECT_NE(m.p->body("/mail").find(">R\xC3\xA9unions ("), std::string::npos);
  m.p->stop();
}

// Another client renumbers INBOX (a new UIDVALIDITY, the uids as they
// were) or renames Work and Junk: every action on a copy that no longer
// names its message refuses, and nothing changes, there or here.
TEST(MailPlacement, ACopyThatNoLongerNamesItsMessageChangesNothing) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  struct Variant {
    std::string what;
    std::vector<Row> rows;  // no change expected
  };
  const std::vector<Variant> variants = {
      {"uidvalidity",
       {{"open", "Work", "INBOX 1 to Work", {}},
        {"attachment", "Work", "INBOX 1 to Work", {}},
        {"flag", "Work", "INBOX 2 to Work", {}},
        {"delete", "Junk", "INBOX 4", {}},
        {"not junk", "Junk", "INBOX 5", {}},
        {"archive", "Work", "INBOX 3 to Work", {}},
        {"block", "Work", "INBOX 2 to Work", {}}}},
      {"rename",
       {{"open", "Work", "Work 1", {}},
        {"attachment", "Work", "Work 1", {}},
        {"flag", "Work", "Work 2", {}},
        {"delete", "Work", "Work 4", {}},
        {"not junk", "Junk", "Junk 5", {}},
        {"archive", "Work", "Work 3", {}},
        {"block", "Work", "Work 6", {}}}},
  };
  for (const auto& v : variants) {
    SCOPED_TRACE(v.what);
    TempDir d;
    Mailbox m;
    fill(dc, d, m);
    if (HasFatalFailure()) return;
    std::vector<std::string> boxes = {"INBOX", "Work", "Junk"};
    if (v.what == "uidvalidity") {
      doveadm(dc, {"mailbox", "update", "--uid-validity", "4242", "-u", m.user, "INBOX"});
    } else {
      doveadm(dc, {"mailbox", "rename", "-u", m.user, "Work", "Work moved"});
      doveadm(dc, {"mailbox", "rename", "-u", m.user, "Junk", "Junk moved"});
      boxes = {"INBOX", "Work moved", "Junk moved"};
    }
    if (HasFatalFailure()) return;
    for (const auto& r : v.rows) {
      SCOPED_TRACE(r.action + " " + r.subject);
      const int plane = shown_plane(m, r.shown);
      const Snapshot before = server_state(dc, m.user, boxes);
      const auto rows_before = listed(*m.p, plane);
      const int unread_before = counts_of(*m.p)[r.shown].unread;
      std::string answer = act(m, r.action, plane, r.subject);
      if (r.action == "open") {
        // Marked read when opened; the server refuses, so unread again.
        EXPECT_TRUE(testsupport::eventually([&] { return counts_of(*m.p)[r.shown].unread == unread_before; },
                                            std::chrono::seconds(15), std::chrono::milliseconds(100)));
      } else if (r.action == "attachment") {
        EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer.substr(0, 300);
        EXPECT_NE(answer.find("nothing was fetched"), std::string::npos) << answer.substr(0, 400);
      } else {
        const std::string loc = m.p->location(answer);
        EXPECT_NE(loc.find("nothing%20was%20changed"), std::string::npos) << answer;
        EXPECT_NE(loc.find("err=1"), std::string::npos) << loc;
      }
      EXPECT_EQ(changes(before, server_state(dc, m.user, boxes)), r.change);
      EXPECT_EQ(listed(*m.p, plane), rows_before);
      EXPECT_EQ(counts_of(*m.p)[r.shown].unread, unread_before);
    }
    m.p->stop();
  }
}

// A renumbered INBOX, a renamed source folder, and retention lowered and
// raised again: each message is listed once.
TEST(MailPlacement, FiledMessagesStayListedOnce) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  TempDir d;
  Mailbox m;
  fill(dc, d, m, true);
  if (HasFatalFailure()) return;
  const std::multiset<std::string> work = {"INBOX 1 to Work", "INBOX 2 to Work", "INBOX 3 to Work", "Feeds 1 to Work",
                                           "Work 1", "Work 2", "Work 3", "Work 4", "Work 5", "Work 6"};
  const std::multiset<std::string> junk = {"INBOX 4", "INBOX 5", "INBOX 6", "Junk 1", "Junk 2",
                                           "Junk 3", "Junk 4", "Junk 5", "Junk 6"};
  // Every subject listed in a plane, as often as it is listed.
  auto subjects = [&](int z) {
    std::multiset<std::string> out;
    std::string html = m.p->body("/mail?folder=" + std::to_string(z));
    static const std::regex row("<div class=\"subj\">([^<]*)");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), row); it != std::sregex_iterator(); ++it)
      out.insert((*it)[1]);
    return out;
  };
  auto sync = [&](const std::string& limit) {
    m.p->stop();
    auto r = run_sorvaline(m.data, {"--account", "work", "--insecure", "--limit", limit});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    m.p = Running::start(m.data, {"SSL_CERT_FILE=" + dc.ca});
    ASSERT_TRUE(m.p);
  };
  struct Step {
    std::string what, limit;
  };
  for (const auto& [what, limit] : std::vector<Step>{{"uidvalidity", "200"}, {"rename", "200"},
                                                     {"retention down", "3"}, {"retention up", "200"}}) {
    SCOPED_TRACE(what);
    if (what == "uidvalidity") doveadm(dc, {"mailbox", "update", "--uid-validity", "4343", "-u", m.user, "INBOX"});
    if (what == "rename") doveadm(dc, {"mailbox", "rename", "-u", m.user, "Feeds", "Feeds old"});
    if (HasFatalFailure()) return;
    sync(limit);
    if (HasFatalFailure()) return;
    if (what == "retention down") continue;  // Work and Junk keep only their newest three
    EXPECT_EQ(subjects(m.work), work);
    EXPECT_EQ(subjects(m.junk), junk);
  }
  m.p->stop();
}

// The settings page's standalone sync, run as shown while the program is
// closed, keeps what the program keeps: the newest 200 per folder, where
// the engine program's own default would keep 50.
TEST(MailPlacement, TheShownStandaloneCommandKeepsTheRetention) {
  auto dc = tovu_test::Dovecot::from_env();
  TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
  const std::string user = dc.new_user("standalone");
  {
    auto imap = dc.session(user, dc.pass);
    ASSERT_TRUE(imap);
    for (int i = 1; i <= 60; ++i)
      ASSERT_TRUE(imap->append("INBOX", "", tovu_test::message("a@x.org", "n" + std::to_string(i), "b")).ok());
  }
  TempDir d;
  std::string data = d / "data";
  auto p = mailtest::with_account(dc, data, user);
  ASSERT_TRUE(p);
  std::string html = p->body("/mail/settings");
  std::smatch code;
  ASSERT_TRUE(std::regex_search(html, code, std::regex("<code>(SORVALINE_KEY_HEX=[^<]*)</code>"))) << html;
  std::string cmd = std::regex_replace(std::string(code[1]), std::regex("&#39;"), "'");
  cmd = std::regex_replace(cmd, std::regex("&amp;"), "&");
  EXPECT_NE(cmd.find(" --limit 200"), std::string::npos) << cmd;
  // The program as the shell finds it.
  const std::string bin = std::filesystem::path(SORVALINE_BIN).parent_path();
  p->stop();
  auto r = core::proc::run(
      {"sh", "-c", "export PATH='" + bin + "':\"$PATH\" SSL_CERT_FILE='" + dc.ca + "'; " + cmd}, "",
      std::chrono::seconds(60));
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->status, 0) << cmd << "\n" << r->err << r->out;
  p = Running::start(data, {"SSL_CERT_FILE=" + dc.ca});
  ASSERT_TRUE(p);
  EXPECT_EQ(counts_of(*p)["INBOX"].count, 60);
  p->stop();
}

}  // namespace
