// The job slot and the state answer the pages poll: progress kept to the
// last 14 lines, the result lines, and the JSON of every slot state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mailsync/jobs.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "gwtest/test_app.h"
#include "mail/accounts.h"
#include "testsupport/program.h"

namespace {

using namespace mailsync;

// Most tests here fill the job slot of a State by hand and check what add_progress leaves in it or
// what state_json makes of it; the result lines are checked from made-up outcomes. One test runs
// real syncs against a refusing port, first directly and then in the background, where the slot's
// result is the sign that the run is over. The slot is reached through its lock. The last test
// covers how an account becomes connection settings.
TEST(SyncJob, ProgressKeepsTheLast14Lines) {
  State st;
  add_progress(st, "before any job");  // no job: dropped
  EXPECT_FALSE(*st.job.lock());
  *st.job.lock() = SyncJob{"sync \xE2\x80\x94 ann", {}, std::nullopt, false, 0, 0, 0};
  // Of 20 lines the first six are dropped, leaving 7 to 20, which is 14.
  for (int i = 1; i <= 20; ++i) add_progress(st, "line " + std::to_string(i));
  auto job = st.job.lock();
  ASSERT_EQ((*job)->progress.size(), 14u);
  EXPECT_EQ((*job)->progress.front(), "line 7");
  EXPECT_EQ((*job)->progress.back(), "line 20");
}

// Only a count of exactly one takes the singular; zero takes the plural. Seconds are rounded to
// one decimal, so 1.26 reads 1.3 and 0.04 reads 0.0.
TEST(SyncJob, SuccessLine) {
  EXPECT_EQ(job_success_line(3, 2, 1.26), "synced 3 messages from 2 folders in 1.3s.");
  EXPECT_EQ(job_success_line(1, 1, 0.04), "synced 1 message from 1 folder in 0.0s.");
  EXPECT_EQ(job_success_line(0, 0, 0.04), "synced 0 messages from 0 folders in 0.0s.");
}

// A run with folders that did not sync is a failed job, whose line names
// them and still counts what did sync.
TEST(SyncJob, ResultLines) {
  namespace sv = sorvaline::sync;
  // The folder count of 2 includes the failed ones, so one failure leaves "1 folder" in the line
  // and two leave "0 folders". The record total does not appear in the line, and a replaced count
  // of zero leaves out the closing part.
  auto outcome = [](std::vector<sv::FolderFailure> failed, std::size_t replaced = 0,
                    std::vector<std::string> from = {}) {
    sv::SyncOutcome o;
    o.stored = 3;
    o.folders = 2;
    o.records = 40;
    o.failed = std::move(failed);
    o.replaced = replaced;
    o.replaced_from = std::move(from);
    return core::Result<sv::SyncOutcome>(std::move(o));
  };
  struct Case {
    // Either an outcome or an error that ended the whole run; the error carries no counts, so its
    // line has none.
    core::Result<sv::SyncOutcome> out;
    std::string line;
    bool failed;
  };
  const Case cases[] = {
      {outcome({}), "synced 3 messages from 2 folders in 1.3s.", false},
      {outcome({{"INBOX", "fetch failed: the server closed the connection"}}),
       "sync failed for INBOX (fetch failed: the server closed the connection); synced 3 messages from 1 folder "
       "in 1.3s.",
       true},
      {outcome({{"INBOX", "fetch failed: x"}, {"Sent", "select failed: y"}}),
       "sync failed for INBOX (fetch failed: x), Sent (select failed: y); synced 3 messages from 0 folders in "
       "1.3s.",
       true},
      {core::fail("login as ann failed: NO"), "sync failed: login as ann failed: NO", true},
      // A changed sign-in says what it replaced, in the engine's words.
      {outcome({}, 3, {"ann on imap.example.org"}),
       "synced 3 messages from 2 folders in 1.3s; replaced 3 messages stored under the earlier sign-in (ann on "
       "imap.example.org).",
       false},
      {outcome({{"INBOX", "fetch failed: x"}}, 2, {"ann on a.example", "ann@example.org on a.example"}),
       "sync failed for INBOX (fetch failed: x); synced 3 messages from 1 folder in 1.3s; replaced 2 messages stored "
       "under the earlier sign-in (ann on a.example, ann@example.org on a.example).",
       true},
  };
  for (const auto& c : cases) {
    auto [line, failed] = job_result_line(c.out, 1.26);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(failed, c.failed) << line;
  }
}

// A sync only flushes: folding the log into the image is left to the
// checkpoint thread and the close, so a run, failed or not, leaves the
// store's checkpoint where it was.
TEST(SyncJob, ASyncDoesNotCheckpointTheStore) {
  shell::ModuleStates modules;
  auto st = std::make_shared<State>();
  // The test keeps its own pointer to the state handed to the app, to watch the job slot later.
  modules.add(st);
  auto t = gwtest::make_test_app("token", {}, modules);
  // A port nothing listens on: the sign-in is refused at once.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel pick a free one and getsockname reads it back. The
  // socket never listens.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(fd);
  mail::Account acct;
  acct.id = "a1";
  acct.host = "127.0.0.1";
  acct.port = ntohs(a.sin_port);
  acct.user = "ann";
  acct.pass = "pw";
  std::uint64_t seq = 0;
  {
    auto store = t->app->store.lock();
    ASSERT_TRUE(mail::save_account(*store, acct).ok());
    ASSERT_TRUE(store->flush().ok());
    seq = store->store().checkpoint_seq();
    // Without records newer than the checkpoint, a checkpoint would have nothing to move and the
    // equal numbers below would prove nothing.
    ASSERT_LT(seq, store->store().last_seq());  // something a checkpoint would fold
  }
  auto [line, failed] = sync_account_now(*t->app, acct, std::nullopt);
  EXPECT_TRUE(failed) << line;
  EXPECT_EQ(line.rfind("sync failed for ann: ", 0), 0u) << line;
  EXPECT_EQ(t->app->store.lock()->store().checkpoint_seq(), seq);

  spawn_sync(t->app, acct, 0);
  // The background run must be over before the checkpoint is compared. The lock is taken anew for
  // each look, and the slot is tested for a job before its result is read.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto job = st->job.lock();
    return *job && (*job)->result.has_value();
  }));
  EXPECT_TRUE((*st->job.lock())->failed);
  EXPECT_EQ(t->app->store.lock()->store().checkpoint_seq(), seq);
}

TEST(SyncState, AnswerForEachSlotState) {
  struct Case {
    std::optional<SyncJob> job;
    std::string want;
  };
  // A job without a result is running; one with a result gives its trimmed text as "done" and no
  // progress. With a total of accounts the count replaces the last progress line and is capped, so
  // 5 of 3 reads "3 of 3". The last row needs its own raw-string delimiter because the text
  // contains a parenthesis followed by a quote.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"done":"","done_at":7,"progress":"","ready_at":5,"running":false})"},
      {SyncJob{"l", {"a", "b"}, std::nullopt, false, 0, 0, 0},
       R"({"done":"","done_at":7,"progress":"b","ready_at":5,"running":true})"},
      {SyncJob{"l", {}, std::nullopt, false, 0, 0, 0},
       R"({"done":"","done_at":7,"progress":"","ready_at":5,"running":true})"},
      {SyncJob{"l", {"x"}, std::nullopt, false, 0, 3, 5},
       R"({"done":"","done_at":7,"progress":"3 of 3 accounts checked","ready_at":5,"running":true})"},
      {SyncJob{"l", {"x"}, std::nullopt, false, 0, 3, 1},
       R"({"done":"","done_at":7,"progress":"1 of 3 accounts checked","ready_at":5,"running":true})"},
      {SyncJob{"l", {"x"}, std::string("  synced 3 message(s)\n"), true, 4, 0, 0},
       R"j({"done":"synced 3 message(s)","done_at":7,"progress":"","ready_at":5,"running":false})j"},
  };
  for (const auto& c : cases) {
    State st;
    st.done_at = 7;
    st.ready_at = 5;
    *st.job.lock() = c.job;
    // An exact text comparison works because the JSON library sorts object keys by name.
    EXPECT_EQ(state_json(st), c.want);
  }
}

TEST(SyncServer, NeverInTheClearAndBounded) {
  mail::Account a;
  a.host = "imap.example.org";
  a.port = 143;
  a.user = "ann";
  a.pass = "pw";
  a.tls = false;
  auto s = server_of(a);
  // An account without TLS is upgraded by STARTTLS with the certificate still verified, not sent
  // in plain text.
  EXPECT_TRUE(s.starttls);
  EXPECT_TRUE(s.verify);
  EXPECT_EQ(s.secret, "pw");
  EXPECT_LE(s.io_timeout, std::chrono::seconds(60));
  a.tls = true;
  a.auth = "xoauth2";
  a.token = "tok";
  // The password is still set, so the token is chosen by the auth kind, not because the password
  // is missing.
  s = server_of(a);
  EXPECT_FALSE(s.starttls);
  EXPECT_TRUE(s.xoauth2);
  EXPECT_EQ(s.secret, "tok");
}

}  // namespace
