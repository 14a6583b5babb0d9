/*
 * Holds the hand-written JSON writer to the output of nlohmann's own dump, which serves as the
 * expected value almost throughout. Strings are tried first by content and then by the position of
 * the special byte, after which whole objects are written with extra members merged in. A change
 * to the writer that alters a single byte should show up here.
 */
#include "core/json_write.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// The reference text: compact, UTF-8 kept as is, invalid bytes replaced. These settings must match
// those of the writer's own fallback to the library.
std::string library(const nlohmann::json& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Whatever the bytes, the text is the library's own, byte for byte.
TEST(JsonWrite, StringsAsTheLibraryWritesThem) {
  std::string every_control;
  for (int c = 0; c < 0x20; ++c) every_control += static_cast<char>(c);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain", "hello world"},
      {"quotes and backslashes", "say \"hi\" \\ C:\\path\\"},
      {"every control", every_control},
      {"delete and above", "\x7f caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"escapes at both ends", "\n middle \t"},
      {"cut multibyte", "ab\xc3"},
      {"stray continuation", "a\x80z"},
      {"overlong", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},
      {"NUL inside", std::string("a\0b", 3)},
  };
  for (const auto& [name, s] : cases) {
    SCOPED_TRACE(name);
    // Starts non-empty to show that the function appends and leaves earlier text alone.
    std::string out = "x";
    core::append_json_string(out, s);
    EXPECT_EQ(out, "x" + library(nlohmann::json(s)));
  }
}

// Long texts are passed over eight bytes at a time: a byte to escape, or a
// bad one, at any place of a word or across two is still the library's.
TEST(JsonWrite, EscapesAtEveryPlaceOfALongText) {
  // 21 bytes make two full words of eight and a tail of five, so moving the piece from 0 to 21
  // puts it in each word position, across the word borders and in the part handled byte by byte.
  const std::string pad(21, 'a');
  // The piece " !#[]" holds the near misses: space is just above the controls, `!` and `#`
  // surround the quote, and `[` and `]` surround the backslash. None may be escaped.
  const std::string pieces[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9", "\xc3", "\x80", " !#[]",
                                "\r\n", "\x01 ", "\"\\\"", "\t\xc3\xa9\x1f!"};
  for (const auto& piece : pieces) {
    for (std::size_t at = 0; at <= pad.size(); ++at) {
      const std::string s = pad.substr(0, at) + piece + pad.substr(at);
      std::string out;
      core::append_json_string(out, s);
      EXPECT_EQ(out, library(nlohmann::json(s))) << at << " " << testing::PrintToString(piece);
    }
  }
}

// Members of every kind, nested, are written as the library writes them.
TEST(JsonWrite, MembersOfEveryKind) {
  // The integer limits are the longest numbers the writer formats itself, while the fractions go
  // through the library. The bad bytes in keys check that keys get the same replacement as values.
  const nlohmann::json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.1,
      -2.5e300,
      1.0,
      "a \"b\"\n",
      "bad \xff byte",
      nlohmann::json::array(),
      nlohmann::json::object(),
      {1, "two", nullptr, {{"z", 1}, {"a", {true, 0.5}}}},
      {{"k\x01", "v"}, {"bad\xc3", {{"inner", nlohmann::json::array()}}}, {"n", -7}},
      nlohmann::ordered_json({{"z", 1}, {"a", 2}}),
  };
  for (const auto& v : values) {
    SCOPED_TRACE(library(v));
    // "text" sorts between "before" and "value", so the extra member has to be placed in the
    // middle of the object, right ahead of the value under test.
    const nlohmann::json object = {{"before", 1}, {"value", v}, {"x_after", "s"}};
    const std::vector<std::pair<std::string_view, std::string_view>> extra = {{"text", "t"}};
    nlohmann::json whole = object;
    whole["text"] = "t";
    EXPECT_EQ(core::dump_object_with(object, extra), library(whole));
  }
}

TEST(JsonWrite, ObjectWithExtraMembersInKeyOrder) {
  const nlohmann::json object = {{"bytes", 12}, {"headers", {{"From", "a@b"}}}, {"subject", "s\n"}, {"uid", 7}};
  struct Case {
    std::string name;
    std::vector<std::pair<std::string_view, std::string_view>> extra;
  };
  // The first row is out of order on purpose. Merged, the keys must read a, bytes, headers, html,
  // subject, text, uid, z, which puts extras at the front, in gaps and at the end.
  const std::vector<Case> cases = {
      {"between, first and last", {{"text", "body \"quoted\""}, {"html", "<p>x</p>"}, {"a", "first"}, {"z", "last"}}},
      {"none", {}},
      {"a key already there", {{"subject", "from extra"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json whole = object;
    // Assignment overwrites an existing key, which matches the rule that `extra` wins.
    for (const auto& [k, v] : c.extra) whole[std::string(k)] = v;
    EXPECT_EQ(core::dump_object_with(object, c.extra), library(whole));
    // Written over what an earlier text left, longer or shorter: nothing of it stays.
    for (const std::string& before : {std::string(5000, '#'), std::string("{\"x\""), std::string()}) {
      std::string out = before;
      core::dump_object_into(out, object, c.extra);
      EXPECT_EQ(out, library(whole));
    }
  }
  const std::vector<std::pair<std::string_view, std::string_view>> one = {{"k", "v"}};
  // An array counts as an empty object, so only the extra member is written.
  EXPECT_EQ(core::dump_object_with(nlohmann::json::array(), one), "{\"k\":\"v\"}");
}

}  // namespace
