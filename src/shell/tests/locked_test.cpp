#include "shell/locked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace shell {
namespace {

TEST(Locked, PoisonedOnlyWhenAHolderFails) {
  Locked<int> v(1);
  {
    auto g = v.lock();
    *g = 2;
  }
  EXPECT_FALSE(v.poisoned());
  try {
    auto g = v.lock();
    *g = 3;
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(v.poisoned());
  auto g = v.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 3);  // the value stays reachable
}

TEST(Locked, AGuardTakenDuringUnwindingIsNotBlamed) {
  Locked<int> v(0);
  struct Cleanup {
    Locked<int>& v;
    ~Cleanup() {
      auto g = v.lock();  // taken and released while another exception flies
      *g = 9;
    }
  };
  try {
    Cleanup c{v};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(v.poisoned());
}

TEST(Locked, TryLockAndSoundLock) {
  Locked<int> v(0);
  {
    auto g = v.lock();
    std::thread([&] { EXPECT_FALSE(v.try_lock().has_value()); }).join();
  }
  EXPECT_TRUE(v.try_lock().has_value());
  try {
    auto g = v.lock();
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_THROW(lock_sound(v), PoisonedLock);
}

TEST(Locked, SerialisesWriters) {
  Locked<long> v(0);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 10000; ++k) ++*v.lock();
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(*v.lock(), 80000);
}

// A long holder lets a waiter in between two steps and then goes on; a
// bounded wait gives up while the lock stays held.
TEST(Locked, AHolderLetsWaitersInAndABoundedWaitEnds) {
  using namespace std::chrono_literals;
  Locked<int> v(0);
  auto g = v.lock();
  g.let_waiters_in();  // nobody waits: keeps the lock
  EXPECT_FALSE(v.try_lock());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(v.lock_until(t0 + 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 50ms);

  std::atomic<bool> waiting{false};
  std::thread other([&] {
    waiting = true;
    auto o = v.lock();
    *o = 7;
  });
  while (!waiting) std::this_thread::yield();
  // The other thread is blocked in lock(), or about to be: let it in until
  // it has been in.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (*g != 7 && std::chrono::steady_clock::now() < end) g.let_waiters_in(1000ms);
  EXPECT_EQ(*g, 7);
  other.join();
  auto later = v.lock_until(std::chrono::steady_clock::now() + 1s);
  EXPECT_FALSE(later);  // still ours
}

}  // namespace
}  // namespace shell
