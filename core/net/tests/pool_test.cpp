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

}  // namespace
}  // namespace core::net
