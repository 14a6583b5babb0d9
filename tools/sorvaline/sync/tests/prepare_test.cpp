// How many threads prepare messages: as many as the cores the process may
// run on, at most four, whatever the machine has beyond its affinity.
#include <gtest/gtest.h>

#include <vector>

#include "prepare.h"
#include "testsupport/cores.h"

namespace {

using sorvaline::sync::detail::prepare_workers;

TEST(PrepareWorkers, FollowTheCoresAllowedNotTheMachine) {
  const std::vector<int> allowed = testsupport::allowed_cores();
  ASSERT_FALSE(allowed.empty());
  for (std::size_t cores : {std::size_t{1}, std::size_t{2}}) {
    if (cores > allowed.size()) continue;
    std::size_t workers = 0;
    testsupport::on_first_cores(allowed, cores, [&] { workers = prepare_workers(); });
    EXPECT_EQ(workers, cores);
  }
  const struct {
    std::size_t cores, workers;
  } cases[] = {{0, 1}, {3, 3}, {4, 4}, {64, 4}};
  for (const auto& c : cases) EXPECT_EQ(prepare_workers(c.cores), c.workers) << c.cores;
}

}  // namespace
