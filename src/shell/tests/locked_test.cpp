#include "shell/locked.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace shell
