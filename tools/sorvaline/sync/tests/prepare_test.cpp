// The threads a run starts: sized by the cores the process may run on,
// whatever the machine has beyond its affinity, and never past them.
#include <gtest/gtest.h>

#include <vector>

#include "core/util.h"
#include "prepare.h"
#include "testsupport/cores.h"

namespace {

using sorvaline::sync::detail::run_threads;

TEST(RunThreads, TheCoresAllowedNotTheMachine) {
  const std::vector<int> allowed = testsupport::allowed_cores();
  ASSERT_FALSE(allowed.empty());
  for (std::size_t cores : {std::size_t{1}, std::size_t{2}}) {
    if (cores > allowed.size()) continue;
    std::size_t seen = 0;
    testsupport::on_first_cores(allowed, cores, [&] { seen = core::usable_cores(); });
    EXPECT_EQ(seen, cores);
  }
}

TEST(RunThreads, NoMoreThreadsThanTheCoresKeepBusy) {
  const struct {
    std::size_t cores, preparers;
    bool second;
  } cases[] = {{0, 1, false}, {1, 1, false}, {2, 1, false}, {3, 2, true}, {4, 3, true}, {5, 4, true}, {64, 4, true}};
  for (const auto& c : cases) {
    const auto t = run_threads(c.cores);
    EXPECT_EQ(t.preparers, c.preparers) << c.cores;
    EXPECT_EQ(t.second_session, c.second) << c.cores;
  }
}

}  // namespace
