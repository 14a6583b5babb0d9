/*
 * Checks how a finding is written as JSON and that it owns its texts.
 */
#include <gtest/gtest.h>

#include "sorvaline/spam/finding.h"

namespace sorvaline::spam {
namespace {

// 0.125 is exact in binary, so 0.13 shows that a half rounds up. 0.004 falls to 0.0, and whole
// values keep their decimal point.
TEST(Finding, JsonHasThreeSortedKeysAndTwoDecimals) {
  struct Case {
    double weight;
    const char* json;
  } cases[] = {
      {0.95, R"({"detail":"d","kind":"k","weight":0.95})"},
      {0.125, R"({"detail":"d","kind":"k","weight":0.13})"},
      {0.5, R"({"detail":"d","kind":"k","weight":0.5})"},
      {1.0, R"({"detail":"d","kind":"k","weight":1.0})"},
      {0.004, R"({"detail":"d","kind":"k","weight":0.0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(finding("k", "d", c.weight).to_json().dump(), c.json) << c.weight;
}

TEST(Finding, BuilderCopiesTexts) {
  std::string kind = "raw IP link";
  const Finding f = finding(kind, "detail", 0.75);
  // Changing the source after the finding is built would show if it merely referred to that
  // string.
  kind.clear();
  EXPECT_EQ(f.kind, "raw IP link");
  EXPECT_EQ(f.detail, "detail");
  EXPECT_EQ(f.weight, 0.75);
}

}  // namespace
}  // namespace sorvaline::spam
