// The client against a real Dovecot on loopback (started by the CTest
// fixture through scripts/services/dovecot).
#include "sorvaline/imap/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <thread>

#include "dovecot_env.h"
#include "testsupport/service.h"

using namespace sorvaline::imap;
using tovu_test::Dovecot;

namespace {

// Gives each test its own login name on the shared server. Since that mailbox starts empty, the
// tests can count on UIDs from 1 and on exact message and folder counts, whatever ran before them.
class ImapClient : public ::testing::Test {
 protected:
  void SetUp() override {
    dc = Dovecot::from_env();
    // ok stays false when the variable is unset or its file names no DOVECOT_IMAPS_PORT. This
    // check has to come before new_user and any connection, as the ports are still 0 then.
    TOVU_NEED_SERVICE(dc.ok, "Dovecot (TOVU_DOVECOT_ENV)");
    user = dc.new_user("client");
  }
  Dovecot dc;
  std::string user;
};

TEST_F(ImapClient, LoginAndWrongPassword) {
  auto s = Session::open(dc.endpoint());
  ASSERT_TRUE(s.ok()) << s.error();
  // A refused password is a tagged NO, which does not end the connection, so the right password
  // further down is tried on the same session.
  auto bad = s.value()->login(user, "nope");
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 can match at the start alone, which makes this a "starts with" test. The
  // human text after the code is left open.
  EXPECT_EQ(bad.error().rfind("NO [AUTHENTICATIONFAILED]", 0), 0u) << bad.error();
  EXPECT_TRUE(s.value()->login(user, dc.pass).ok());
  EXPECT_TRUE(s.value()->has_capability("UIDPLUS"));
  EXPECT_TRUE(s.value()->logout().ok());
}

TEST_F(ImapClient, StartTlsOnThePlainPort) {
  // false picks imap_port and turns implicit TLS off, so the connection starts in the clear.
  // secured() then has to report that the upgrade took place while opening, before the password is
  // sent.
  auto s = Session::open(dc.endpoint(false));
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_TRUE(s.value()->transport().secured());
  EXPECT_TRUE(s.value()->login(user, dc.pass).ok());
}

TEST_F(ImapClient, CertificateChecks) {
  Endpoint e = dc.endpoint();
  e.tls.ca_file.clear();  // the test CA is not in the system store
  auto s = Session::open(e);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("certificate verify failed"), std::string::npos) << s.error();
  // The CA file is still cleared here. That the same endpoint now opens shows that the failure
  // above came from verification and not from an unreachable server.
  e.tls.verify = false;
  EXPECT_TRUE(Session::open(e).ok());
  // Starts again from a fresh endpoint, which brings back the CA file and drops verify = false.
  // Otherwise the localhost check would pass without looking at the certificate.
  e = dc.endpoint();
  e.host = "localhost";  // the certificate names localhost too
  EXPECT_TRUE(Session::open(e).ok());
}

TEST_F(ImapClient, AppendSelectFetchStoreCopyExpunge) {
  auto s = dc.session(user, dc.pass);
  ASSERT_TRUE(s);
  std::string m1 = tovu_test::message("Ann <ann@example.org>", "first", "one");
  // A body of 300000 bytes cannot fit in one TLS record (16 KiB at most), so the FETCH below has
  // to put the message together from many reads.
  std::string m2 = tovu_test::message("bob@example.org", "second", std::string(300000, 'z'));
  // The order of the two appends fixes the UIDs used below: m1 gets 1 and m2 gets 2, which leaves
  // UIDNEXT at 3.
  ASSERT_TRUE(s->append("INBOX", "(\\Seen)", m1).ok());
  ASSERT_TRUE(s->append("INBOX", "", m2).ok());
  ASSERT_TRUE(s->create("Archive").ok());
  auto info = s->select("INBOX");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->exists, 2u);
  EXPECT_EQ(info->uidnext, 3u);
  EXPECT_TRUE(info->uidvalidity.has_value());

  std::vector<FetchData> got;
  // BODY.PEEK[] reads the text without setting \Seen, so the fetch does not change the flags it
  // reports. Each message reaches the callback as an rvalue and is moved into got, in mailbox
  // order.
  auto st = s->fetch("1:*", "(UID ENVELOPE FLAGS BODY.PEEK[])", false, [&](FetchData&& d) { got.push_back(std::move(d)); });
  ASSERT_TRUE(st.ok()) << st.error();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].uid, 1u);
  EXPECT_EQ(got[0].body, m1);
  EXPECT_EQ(got[1].body, m2);
  EXPECT_EQ(got[0].envelope->subject, "first");
  ASSERT_TRUE(got[0].flags);
  EXPECT_EQ(got[0].flags->front(), "\\Seen");

  // The flag has to be set before the expunge: UID EXPUNGE removes a message only if it is in the
  // given set and also carries \Deleted.
  ASSERT_TRUE(s->uid_store(2, "+FLAGS", "(\\Deleted)").ok());
  auto del = s->uid_search("DELETED");
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del.value(), std::vector<uint32_t>{2});
  ASSERT_TRUE(s->uid_copy(1, "Archive").ok());
  // COPY does not create its target. The server answers NO, and the expunge that follows on this
  // session shows that the refusal did no harm to it.
  auto cp = s->uid_copy(1, "Missing");
  ASSERT_FALSE(cp.ok());
  EXPECT_EQ(cp.error().rfind("NO", 0), 0u);
  ASSERT_TRUE(s->uid_expunge(2).ok());
  // Selecting again gets a fresh count: of UIDs 1 and 2 only 1 is left. Archive also holds one
  // message, from the copy that succeeded.
  info = s->select("INBOX");
  EXPECT_EQ(info->exists, 1u);
  info = s->select("Archive");
  EXPECT_EQ(info->exists, 1u);
  auto boxes = s->list("", "*");
  ASSERT_TRUE(boxes.ok());
  // INBOX and Archive. A third entry would mean that the failed copy had created its target.
  EXPECT_EQ(boxes->size(), 2u);
}

// LIST-STATUS: the one LIST gives each folder's state, and a flag change
// moves HIGHESTMODSEQ while the counts stay.
TEST_F(ImapClient, ListWithStatusData) {
  auto s = dc.session(user, dc.pass);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->has_capability("LIST-STATUS"));
  ASSERT_TRUE(s->has_capability("CONDSTORE"));
  // The space in the name means it has to be quoted on the way out and read back whole. The folder
  // stays empty, which tests a count of 0 against a missing one.
  ASSERT_TRUE(s->create("Sent Items").ok());
  for (const char* subject : {"a", "b", "c"})
    ASSERT_TRUE(s->append("INBOX", "", tovu_test::message("ann@example.org", subject, "x")).ok());
  // Sends a new LIST on each call, so the results before and after the flag change are separate
  // snapshots. It gives nullopt when the folder is not listed or came without status data.
  auto status_of = [&](const std::string& name) {
    auto boxes = s->list("", "*", "MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ");
    EXPECT_TRUE(boxes.ok()) << boxes.error();
    std::optional<FolderStatus> out;
    // After a failed LIST there is no value to walk through. The empty vector lets the loop end
    // quietly, as the failure is already recorded above.
    for (const auto& b : boxes.value_or(std::vector<ListEntry>{}))
      if (b.name == name) out = b.status;
    return out;
  };
  auto inbox = status_of("INBOX");
  ASSERT_TRUE(inbox);
  EXPECT_EQ(inbox->messages, 3u);
  // Three appends to a new mailbox took UIDs 1, 2 and 3, so the next one is 4.
  EXPECT_EQ(inbox->uidnext, 4u);
  EXPECT_TRUE(inbox->uidvalidity && inbox->highestmodseq);
  auto sent = status_of("Sent Items");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->messages, 0u);

  ASSERT_TRUE(s->select("INBOX").ok());
  // STORE works on the selected mailbox, hence the SELECT before it. A flag change neither adds a
  // message nor uses up a UID, so only the mod-sequence may differ afterwards.
  ASSERT_TRUE(s->uid_store(2, "+FLAGS", "(\\Flagged)").ok());
  auto after = status_of("INBOX");
  ASSERT_TRUE(after && after->highestmodseq);
  EXPECT_EQ(after->messages, inbox->messages);
  EXPECT_EQ(after->uidnext, inbox->uidnext);
  EXPECT_GT(*after->highestmodseq, *inbox->highestmodseq);
  auto plain = s->list("", "*");
  ASSERT_TRUE(plain.ok());
  for (const auto& b : *plain) EXPECT_FALSE(b.status) << b.name;
}

// The LIST that also asks for STATUS data names every folder with the
// attributes a plain LIST gives (children, special use); only a parent
// that does not exist itself reads \NonExistent instead of \Noselect.
TEST_F(ImapClient, ListWithStatusKeepsThePlainAttributes) {
  auto s = dc.session(user, dc.pass);
  ASSERT_TRUE(s);
  // Creating Parent/Child makes Parent show up as a name in the hierarchy without being a mailbox
  // itself.
  for (const char* box : {"Junk", "Parent/Child"}) ASSERT_TRUE(s->create(box).ok()) << box;
  // Keyed by name, so the two lists compare whatever order the server sends them in. A failed LIST
  // becomes an empty map, which the size checks below catch.
  auto attrs = [](const core::Result<std::vector<ListEntry>>& l) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& e : l.value_or(std::vector<ListEntry>{})) out[e.name] = e.attributes;
    return out;
  };
  auto plain = attrs(s->list("", "*"));
  auto extended = attrs(s->list("", "*", "MESSAGES UIDNEXT UIDVALIDITY HIGHESTMODSEQ"));
  // INBOX, Junk, Parent and Parent/Child.
  ASSERT_EQ(plain.size(), 4u);
  ASSERT_EQ(extended.size(), 4u);
  auto has = [](const std::vector<std::string>& v, const char* a) { return std::find(v.begin(), v.end(), a) != v.end(); };
  EXPECT_TRUE(has(extended["Junk"], "\\Junk"));
  EXPECT_TRUE(has(extended["INBOX"], "\\HasNoChildren"));
  EXPECT_TRUE(has(extended["Parent"], "\\NonExistent"));
  EXPECT_TRUE(has(extended["Parent"], "\\HasChildren"));
  for (const auto& [name, a] : plain) {
    if (name != "Parent") {
      EXPECT_EQ(extended[name], a) << name;
    }
  }
}

TEST_F(ImapClient, SelectOfAMissingFolderFails) {
  auto s = dc.session(user, dc.pass);
  ASSERT_TRUE(s);
  // A failed SELECT leaves the connection logged in with no mailbox selected, so a later SELECT
  // can still succeed.
  auto r = s->select("Nowhere");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("NO", 0), 0u) << r.error();
  EXPECT_TRUE(s->select("INBOX").ok());  // the session stays usable
}

TEST_F(ImapClient, AuthenticateWithResponder) {
  auto s = Session::open(dc.endpoint());
  ASSERT_TRUE(s.ok());
  int calls = 0;
  // Called when the server asks for data. PLAIN needs a single answer and its challenge is empty,
  // hence the expected count of 1.
  auto st = s.value()->authenticate("PLAIN", [&](std::string_view challenge) {
    ++calls;
    EXPECT_TRUE(challenge.empty());
    // PLAIN wants authorization id, NUL, login name, NUL, password; the id is left empty here. The
    // length argument matters: std::string("\0") would stop at the NUL and be empty.
    return std::string("\0", 1) + user + std::string("\0", 1) + dc.pass;
  });
  EXPECT_TRUE(st.ok()) << st.error();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(s.value()->select("INBOX").ok());
}

TEST_F(ImapClient, IdleWakesOnNewMail) {
  auto watcher = dc.session(user, dc.pass);
  ASSERT_TRUE(watcher);
  // IDLE reports on the selected mailbox, so this has to come before idle_start.
  ASSERT_TRUE(watcher->select("INBOX").ok());
  ASSERT_TRUE(watcher->idle_start().ok());
  // The writer needs its own session, since the watcher's connection is busy with IDLE. The delay
  // gives idle_wait time to be waiting when the mail arrives. A failed append is ignored here and
  // shows up as a missing change event.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto s = dc.session(user, dc.pass);
    if (s) (void)s->append("INBOX", "", tovu_test::message("x@y.z", "news", "hi"));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto ev = watcher->idle_wait(t0 + std::chrono::seconds(20));
  // Joined before the fatal assertion below: that one returns from the test, and destroying a
  // thread that is still joinable ends the process.
  writer.join();
  ASSERT_TRUE(ev.ok()) << ev.error();
  EXPECT_EQ(ev.value(), IdleEvent::change);
  // Well under the 20 s deadline, so the wake-up must come from the new mail and not from the time
  // running out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // IDLE has to be ended before the connection can take another command, such as the SELECT that
  // follows.
  EXPECT_TRUE(watcher->idle_done().ok());
  EXPECT_TRUE(watcher->select("INBOX").ok());
}

TEST(ImapClientQuirks, KeepAlivesDoNotExtendTheIdleDeadline) {
  Dovecot dq = Dovecot::from_env("TOVU_DOVECOT_QUIRKS_ENV");
  TOVU_NEED_SERVICE(dq.ok, "Dovecot (TOVU_DOVECOT_QUIRKS_ENV)");
  std::string u = dq.new_user("idle");
  auto s = dq.session(u, dq.pass);
  ASSERT_TRUE(s);
  // Shows that this is the other server setup, as the one the fixture uses does offer UIDPLUS.
  EXPECT_FALSE(s->has_capability("UIDPLUS"));
  ASSERT_TRUE(s->select("INBOX").ok());
  ASSERT_TRUE(s->idle_start().ok());
  auto t0 = std::chrono::steady_clock::now();
  // If each line restarted the wait, 3.5 s of silence would never come about and the call would
  // not return. The deadline is therefore a fixed point in time, and the keep-alives count as
  // quiet.
  auto ev = s->idle_wait(t0 + std::chrono::milliseconds(3500));  // server says "Still here" every second
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(ev.ok()) << ev.error();
  EXPECT_EQ(ev.value(), IdleEvent::quiet);
  EXPECT_GE(took, std::chrono::milliseconds(3400));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
  EXPECT_TRUE(s->idle_done().ok());
}

TEST(ImapClientTimeouts, SilentServerTimesOut) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The port stays 0 from the zeroed struct, which lets the kernel choose a free one; getsockname
  // reads it back below.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  Endpoint e;
  e.host = "127.0.0.1";
  e.port = ntohs(a.sin_port);
  // Without TLS the first thing the client waits for is the greeting, so the timeout hits that
  // read and not a handshake.
  e.implicit_tls = false;
  e.io_timeout = std::chrono::milliseconds(300);
  auto t0 = std::chrono::steady_clock::now();
  auto s = Session::open(e);  // accepted by the backlog, never greeted
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "read timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ::close(lfd);
}

}  // namespace

namespace {

// A loopback port that refuses connections: bound, never listening.
struct RefusingPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Stays 0 when bind or getsockname fails, which the tests check before using it.
  uint16_t port = 0;
  RefusingPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
  }
  // The port must stay bound for the whole test, or another process could take it and start
  // listening.
  ~RefusingPort() { ::close(fd); }
};

TEST(ImapConnect, FailuresSayWhatWentWrong) {
  RefusingPort refusing;
  ASSERT_NE(refusing.port, 0);
  struct Case {
    std::string host;
    uint16_t port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", refusing.port, "connection refused"},
      {"no-such-host.invalid", 993, "cannot resolve no-such-host.invalid: "},
  };
  for (const Case& c : cases) {
    Endpoint ep{c.host, c.port, false, {}, std::chrono::seconds(5), std::chrono::seconds(5)};
    // The Endpoint argument selects the client's connect, not the socket call of the same name.
    auto t = connect(ep);
    ASSERT_FALSE(t.ok()) << c.host;
    // Compares only the start, because the text after "cannot resolve ...: " comes from the
    // system's resolver and varies.
    EXPECT_EQ(t.error().rfind(c.error, 0), 0u) << t.error();
  }
}


// A loopback listener whose connections the kernel completes from its
// backlog: nobody greets. With `hang_up`, a thread takes the first one and
// closes it at once.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  std::thread closer;
  explicit SilentServer(bool hang_up = false) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    // Started after listen, so accept has a queue to wait on. The thread uses this object's fd, so
    // the object must outlive it.
    if (hang_up) closer = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) ::close(c);
    });
  }
  ~SilentServer() {
    // The thread must be done with fd before it is closed. With hang_up set, this join waits for
    // one connection, so a test has to make one.
    if (closer.joinable()) closer.join();
    ::close(fd);
  }
};

// The kind of each way an opening fails; the sync and discovery branch on
// these, not on the texts.
TEST(ImapConnect, FailuresCarryTheirKind) {
  RefusingPort refusing;
  // hanging_up closes a single connection, so just one case may use its port; a second would be
  // left waiting in the backlog.
  SilentServer silent, silent_tls, hanging_up(true);
  ASSERT_NE(refusing.port, 0);
  ASSERT_NE(silent.port, 0);
  ASSERT_NE(silent_tls.port, 0);
  ASSERT_NE(hanging_up.port, 0);
  struct Case {
    std::string host;
    uint16_t port;
    bool tls;
    std::string ca_file;
    core::ErrorKind kind;
    std::string error;  // how the text starts
  };
  const Case cases[] = {
      {"127.0.0.1", refusing.port, false, "", core::ErrorKind::refused, "connection refused"},
      {"no-such-host.invalid", 993, false, "", core::ErrorKind::not_found, "cannot resolve no-such-host.invalid: "},
      {"127.0.0.1", silent.port, false, "", core::ErrorKind::timeout, "read timed out"},
      {"127.0.0.1", hanging_up.port, false, "", core::ErrorKind::closed, "the server closed the connection"},
      {"127.0.0.1", silent_tls.port, true, "/nonexistent/ca.pem", core::ErrorKind::invalid,
       "tls setup failed: cannot load the CA file /nonexistent/ca.pem"},
  };
  for (const Case& c : cases) {
    // The short 300 ms limit keeps the silent case quick, while 5 s leaves room for connecting.
    Endpoint ep{c.host, c.port, c.tls, {true, c.ca_file}, std::chrono::seconds(5), std::chrono::milliseconds(300)};
    auto s = Session::open(ep);
    ASSERT_FALSE(s.ok()) << c.host << ":" << c.port;
    // The kind is checked apart from the text, so rewording a message cannot hide a change in what
    // callers branch on.
    EXPECT_EQ(s.kind(), c.kind) << s.error();
    EXPECT_EQ(s.error().rfind(c.error, 0), 0u) << s.error();
  }
}

}  // namespace
