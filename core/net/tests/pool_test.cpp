#include "core/net/pool.h"
#include "testsupport/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace core::net {
namespace {

using namespace std::chrono_literals;

using testsupport::eventually;

TEST(WorkerPool, CapsBusyThreadsAndReusesIdleOnes) {
  WorkerPool pool(2);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto blocker = [&](std::stop_token) {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return release; });
  };
  ASSERT_TRUE(pool.submit(blocker));
  ASSERT_TRUE(pool.submit(blocker));
  ASSERT_TRUE(eventually([&] { return pool.busy() == 2; }));
  EXPECT_FALSE(pool.submit([](std::stop_token) {}));
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    // Idle workers take new jobs, so the cap of two is never in the way
    // of jobs that come one after another.
    ASSERT_TRUE(eventually([&] { return pool.submit([&](std::stop_token) { ++ran; }); }));
  }
  ASSERT_TRUE(eventually([&] { return ran.load() == 20; }));
  EXPECT_TRUE(pool.stop(Deadline::after(5s)));
  EXPECT_FALSE(pool.submit([](std::stop_token) {}));
}

TEST(WorkerPool, StopSignalsJobsAndJoins) {
  WorkerPool pool(4);
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pool.submit([&](std::stop_token st) {
      while (!st.stop_requested()) std::this_thread::sleep_for(1ms);
      ++ended;
    }));
  }
  ASSERT_TRUE(eventually([&] { return pool.busy() == 3; }));
  EXPECT_TRUE(pool.stop(Deadline::after(5s)));
  EXPECT_EQ(ended.load(), 3);  // joined: every job has finished
}

TEST(WorkerPool, StopWaitIsBounded) {
  WorkerPool pool(1);
  std::atomic<bool> release{false};
  ASSERT_TRUE(pool.submit([&](std::stop_token) {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(eventually([&] { return pool.busy() == 1; }));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(pool.stop(Deadline::after(100ms)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  release = true;
}

// A worker busy past the deadline is named, stays owned, and a later stop
// joins it once it ends; a job that stops its own pool does not wait for
// itself.
TEST(WorkerPool, StopNamesWhatItCouldNotJoinAndJoinsItLater) {
  WorkerPool pool(2);
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(pool.submit(
      [&](std::stop_token) {
        while (!release) std::this_thread::sleep_for(1ms);
        finished = true;
      },
      "a slow sync"));
  ASSERT_TRUE(eventually([&] { return pool.busy() == 1; }));
  EXPECT_TRUE(pool.unjoined().empty());  // not stopping yet
  EXPECT_FALSE(pool.stop(Deadline::after(50ms)));
  EXPECT_EQ(pool.unjoined(), std::vector<std::string>{"a slow sync"});
  release = true;
  EXPECT_TRUE(pool.stop(Deadline::after(5s)));
  EXPECT_TRUE(finished.load());  // joined, not let go
  EXPECT_TRUE(pool.unjoined().empty());

  auto own = std::make_shared<WorkerPool>(1);
  std::atomic<bool> stopped_self{false};
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(own->submit([&, own](std::stop_token) { stopped_self = own->stop(Deadline::after(5s)); }));
  ASSERT_TRUE(eventually([&] { return stopped_self.load(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

}  // namespace
}  // namespace core::net
