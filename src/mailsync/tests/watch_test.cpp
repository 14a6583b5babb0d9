/*
 * Feeds plan_watchers a table of running maps and account lists and checks the keep and start
 * lists it returns, order included.
 */
#include "mailsync/watch.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* what;
  // False marks a watcher that has ended but is still listed: {a: false} with account a expects a
  // in start, not keep.
  std::map<std::string, bool> running;
  std::vector<std::string> accounts;
  std::vector<std::string> keep;
  std::vector<std::string> start;
};

TEST(PlanWatchers, KeepsLiveOnesAndRestartsEndedOnes) {
  const Case cases[] = {
      {"first round", {}, {"a", "b"}, {}, {"a", "b"}},
      {"nothing changed", {{"a", true}}, {"a"}, {"a"}, {}},
      {"account removed: its watcher is not kept", {{"a", true}, {"b", true}}, {"a"}, {"a"}, {}},
      {"removed and added again between rounds", {{"a", false}}, {"a"}, {}, {"a"}},
      {"ended watcher of a removed account", {{"a", false}}, {}, {}, {}},
      {"new account beside a live one", {{"a", true}}, {"a", "c"}, {"a"}, {"c"}},
  };
  for (const Case& c : cases) {
    auto plan = mailsync::plan_watchers(c.running, c.accounts);
    // EXPECT lets later rows run after a mismatch; the streamed text names the failing row.
    EXPECT_EQ(plan.keep, c.keep) << c.what;
    EXPECT_EQ(plan.start, c.start) << c.what;
  }
}

}  // namespace
