#include "core/json.h"

#include <gtest/gtest.h>

namespace {

TEST(Json, ParsesAndReportsTheReadersReason) {
  auto ok = core::parse_json(" {\"a\": [1, 2]} \n");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["a"][1], 2);
  for (const char* bad : {"", "{", "{} x", "[1,]", "nul"}) {
    auto r = core::parse_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

TEST(Json, StrictRefusesAKeyGivenTwiceAtAnyDepth) {
  struct Case {
    const char* text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"a":1,"b":2})", ""},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"([{"t":1},{"t":2}])", ""},
      {R"([{"t":1},{"title":1,"title":2}])", "duplicate field `title`"},
      {R"({"x":{"k":1},"y":{"k":1}})", ""},
      {R"({"x":{"k":1,"k":1}})", "duplicate field `k`"},
  };
  for (const Case& c : cases) {
    auto r = core::parse_json_strict(c.text);
    if (*c.error == 0) {
      EXPECT_TRUE(r.ok()) << c.text << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Json, U64AcceptsOnlyNonNegativeIntegers) {
  EXPECT_TRUE(core::is_u64(nlohmann::json::parse("0")));
  EXPECT_TRUE(core::is_u64(nlohmann::json::parse("18446744073709551615")));
  for (const char* no : {"-1", "1.5", "18446744073709551616", "\"1\"", "null", "1e3"})
    EXPECT_FALSE(core::is_u64(nlohmann::json::parse(no))) << no;
}

}  // namespace
