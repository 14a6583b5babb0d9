/*
 * Pins which evidence wins when several kinds speak about one message, and when a verdict is
 * enough to call it junk. The first test gives judge messages on which the sources disagree and
 * reads the winner from the verdict's source; the second checks the limits of is_junk and
 * has_strong_finding.
 */
#include "sorvaline/spam/judge.h"

#include <gtest/gtest.h>

#include "sorvaline/spam/sender.h"

namespace {

using namespace sorvaline::spam;

TEST(Judge, LadderOrder) {
  Model model;
  ban_sender(model, "bad@spam.example");
  // friend.example is on both lists, so the third case shows that allowed beats blocked.
  const std::vector<std::string> allowed = {"friend.example"}, blocked = {"friend.example", "spam.example"};
  const std::vector<Finding> none, strong = {Finding{"k", "d", 0.8}};
  // Each case carries this server mark, yet it decides only the last one, where no list, ban or
  // finding applies. The fourth case shows a strong finding beating the allowed list.
  const std::vector<Header> flagged = {{"x-spam-flag", "YES"}};
  struct Case {
    const char* from;
    const std::vector<Finding>* findings;
    bool trusted;
    std::optional<Verdict> want;
  } cases[] = {
      {"bad@spam.example", &strong, false, Verdict{1.0, "sender"}},
      // At a trusted provider the ban does not count; the blocked list does.
      {"bad@spam.example", &none, true, Verdict{1.0, "blocked"}},
      {"ann@friend.example", &none, false, Verdict{0.0, "allow"}},
      {"ann@friend.example", &strong, false, Verdict{1.0, "malicious"}},
      {"x@other.example", &none, false, Verdict{1.0, "server"}},
  };
  for (const auto& c : cases) {
    Message m{c.from, "subject", "text", flagged, *c.findings};
    EXPECT_EQ(judge(model, m, SenderLists{allowed, blocked}, c.trusted), c.want) << c.from;
  }
  // Nothing says anything and the model is untrained: no verdict.
  Message plain{"x@other.example", "s", "t", {}, none};
  EXPECT_EQ(judge(Model{}, plain, SenderLists{}, false), std::nullopt);
}

TEST(Judge, JunkThresholdAndAuthenticatedBayes) {
  const std::vector<Header> passed = {{"authentication-results", "mx; spf=pass; dkim=pass; dmarc=pass"}};
  // The threshold itself counts as junk: 0.9 passes and 0.89 does not.
  EXPECT_TRUE(is_junk(Verdict{0.9, "server"}, 0.9, {}));
  EXPECT_FALSE(is_junk(Verdict{0.89, "server"}, 0.9, {}));
  EXPECT_TRUE(is_junk(Verdict{0.95, "bayes"}, 0.9, {}));
  // These headers pass authentication, so a bayes verdict of 0.95 is not junk here, while the next
  // line shows that a server verdict of the same score still is.
  EXPECT_EQ(is_junk(Verdict{0.95, "bayes"}, 0.9, passed), !auth_pass(passed));
  EXPECT_TRUE(is_junk(Verdict{0.95, "server"}, 0.9, passed));
  // The limit is inclusive as well: 0.5 is strong, 0.49 is not.
  EXPECT_TRUE(has_strong_finding(std::vector<Finding>{Finding{"k", "d", 0.5}}));
  EXPECT_FALSE(has_strong_finding(std::vector<Finding>{Finding{"k", "d", 0.49}}));
}

}  // namespace
