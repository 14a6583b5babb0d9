// The job slot and the state answer the pages poll: progress kept to the
// last 14 lines, the result lines, and the JSON of every slot state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mailsync/jobs.h"

namespace {

using namespace mailsync;

TEST(SyncJob, ProgressKeepsTheLast14Lines) {
  State st;
  add_progress(st, "before any job");  // no job: dropped
  EXPECT_FALSE(*st.job.lock());
  *st.job.lock() = SyncJob{"sync \xE2\x80\x94 ann", {}, std::nullopt, false, 0, 0, 0};
  for (int i = 1; i <= 20; ++i) add_progress(st, "line " + std::to_string(i));
  auto job = st.job.lock();
  ASSERT_EQ((*job)->progress.size(), 14u);
  EXPECT_EQ((*job)->progress.front(), "line 7");
  EXPECT_EQ((*job)->progress.back(), "line 20");
}

TEST(SyncJob, SuccessLine) {
  EXPECT_EQ(job_success_line(3, 2, 1.26, 120),
            "synced 3 message(s) from 2 folder(s) in 1.3s \xE2\x80\x94 the store holds 120 record(s).");
  EXPECT_EQ(job_success_line(0, 0, 0.04, 0),
            "synced 0 message(s) from 0 folder(s) in 0.0s \xE2\x80\x94 the store holds 0 record(s).");
}

TEST(SyncState, AnswerForEachSlotState) {
  struct Case {
    std::optional<SyncJob> job;
    std::string want;
  };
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
  EXPECT_TRUE(s.starttls);
  EXPECT_TRUE(s.verify);
  EXPECT_EQ(s.secret, "pw");
  EXPECT_LE(s.io_timeout, std::chrono::seconds(60));
  a.tls = true;
  a.auth = "xoauth2";
  a.token = "tok";
  s = server_of(a);
  EXPECT_FALSE(s.starttls);
  EXPECT_TRUE(s.xoauth2);
  EXPECT_EQ(s.secret, "tok");
}

}  // namespace
