/*
 * Pins down what the JSON helpers accept, the wording of their errors and the exact text they
 * write. Inputs are short literals, and each failure prints the one that caused it.
 */
#include "core/json.h"

#include <gtest/gtest.h>

namespace {

TEST(Json, ParsesAndReportsTheReadersReason) {
  auto ok = core::parse_json(" {\"a\": [1, 2]} \n");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ((*ok)["a"][1], 2);
  // Covers empty, cut off, trailing text, a trailing comma and an incomplete literal; each must
  // carry the library's own "parse error" wording.
  for (const char* bad : {"", "{", "{} x", "[1,]", "nul"}) {
    auto r = core::parse_json(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_NE(r.error().find("parse error"), std::string::npos) << r.error();
  }
}

TEST(Json, StrictRefusesAKeyGivenTwiceAtAnyDepth) {
  // The accepted rows repeat a key only across separate objects, which is allowed.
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
  // 18446744073709551616 is 2^64, one past the largest value, and the library then reads it as a
  // floating-point number. 1e3 is whole in value but is also read as floating point, so it is
  // refused.
  for (const char* no : {"-1", "1.5", "18446744073709551616", "\"1\"", "null", "1e3"})
    EXPECT_FALSE(core::is_u64(nlohmann::json::parse(no))) << no;
}

// Text from outside (a peer, a server) may hold any bytes; writing it out
// must not throw, and valid text must come out as it went in.
TEST(Json, TextIsWrittenWhateverBytesItsStringsHold) {
  struct Case {
    std::string value;
    const char* compact;
  } cases[] = {
      {"plain", R"({"k":"plain","n":[1,2]})"},
      {"caf\xc3\xa9 \"q\"", "{\"k\":\"caf\xc3\xa9 \\\"q\\\"\",\"n\":[1,2]}"},
      {"bad \xff end", "{\"k\":\"bad \xef\xbf\xbd end\",\"n\":[1,2]}"},
      {"cut \xc3", "{\"k\":\"cut \xef\xbf\xbd\",\"n\":[1,2]}"},
  };
  for (const Case& c : cases) {
    // `n` is given first, yet `k` comes first in the expected text, because the library's objects
    // keep their keys sorted.
    nlohmann::json j = {{"n", {1, 2}}, {"k", c.value}};
    EXPECT_EQ(core::compact_json(j), c.compact) << c.value;
    // The expected side parses the compact text back, where bad bytes are already U+FFFD, so the
    // plain dump(2), which throws on invalid UTF-8, can be used.
    EXPECT_EQ(core::pretty_json(j), core::parse_json(core::compact_json(j))->dump(2)) << c.value;
  }
}

}  // namespace
