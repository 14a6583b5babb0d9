/*
 * Checks that the member scan hands over top-level keys and values as raw JSON text, and that
 * key_is compares keys in that raw form.
 */
#include "sorvaline/json_scan.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Quotes and escapes stay in the views, and a nested object or array comes as one piece. A false
// result does not take back earlier calls: {"a":1,} has already reported "a" when the trailing
// comma fails it.
TEST(JsonScan, TopLevelMembersOnly) {
  struct Case {
    const char* text;
    bool ok;
    std::map<std::string, std::string> members;
  } cases[] = {
      {R"({"a":1,"b":"x\"y\\","c":{"a":2},"d":[1,{"e":"]"}]})", true,
       {{"\"a\"", "1"}, {"\"b\"", R"("x\"y\\")"}, {"\"c\"", R"({"a":2})"}, {"\"d\"", R"([1,{"e":"]"}])"}}},
      {" { \"s\" : \"t\" } ", true, {{"\"s\"", "\"t\""}}},
      {"{}", true, {}},
      {R"({"a":"unterminated})", false, {}},
      {R"({"a":1,})", false, {{"\"a\"", "1"}}},
      {R"([{"a":1}])", false, {}},
      {R"({a:1})", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> got;
    bool ok = sorvaline::docs::for_each_member(
        c.text, [&](std::string_view k, std::string_view v) { got[std::string(k)] = std::string(v); });
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(got, c.members) << c.text;
  }
  // Deep nesting is refused, not followed.
  std::string deep = "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_FALSE(sorvaline::docs::for_each_member(deep, [](std::string_view, std::string_view) {}));
}

// A key as the member scan hands it over, quotes included.
TEST(JsonScan, KeyIsThePlainKey) {
  struct {
    std::string_view quoted, name;
    bool is;
  } cases[] = {{"\"flags\"", "flags", true}, {"\"flag\"", "flags", false}, {"flags", "flags", false},
               {"\"flags", "flags", false},  {"\"\"", "", true},            {"\"fl\\u0061gs\"", "flags", false}};
  for (const auto& c : cases) EXPECT_EQ(sorvaline::docs::key_is(c.quoted, c.name), c.is) << c.quoted;
}

}  // namespace
