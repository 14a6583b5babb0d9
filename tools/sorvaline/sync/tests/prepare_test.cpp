// How many threads prepare messages: as many as the cores the process may
// run on, at most four, whatever the machine has beyond its affinity.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "prepare.h"

namespace {

using sorvaline::sync::detail::prepare_workers;

TEST(PrepareWorkers, FollowTheCoresAllowedNotTheMachine) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  std::vector<int> allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) allowed.push_back(c);
  for (std::size_t cores : {std::size_t{1}, std::size_t{2}}) {
    if (cores > allowed.size()) continue;
    std::size_t workers = 0;
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < cores; ++i) CPU_SET(allowed[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) == 0) workers = prepare_workers();
    }).join();
    EXPECT_EQ(workers, cores);
  }
  const struct {
    std::size_t cores, workers;
  } cases[] = {{0, 1}, {3, 3}, {4, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(prepare_workers(c.cores), c.workers) << c.cores;
}

}  // namespace
