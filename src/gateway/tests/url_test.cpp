/*
 * Pins down how request targets, form bodies and UTF-8 text are normalised, together with the
 * comparison and trimming helpers from base. The target and form cases are tables of input and
 * exact expected output, so they also record which odd inputs are repaired and which are refused.
 * The tests share no state and can run in any order.
 */
#include "gateway/url.h"

#include <gtest/gtest.h>
#include "base/ct_equal.h"
#include "base/utf8.h"

namespace gateway {
namespace {

TEST(Target, PathsAndQueries) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // Dot segments are resolved even when written as %2e, and ".." at the root stays at the root.
  // Other escapes and letter case are left alone, so "/%6Dail" does not become "/mail".
  const Case cases[] = {
      {"/", "/", ""},
      {"/mail?folder=3", "/mail", "folder=3"},
      {"/x/../mail", "/mail", ""},
      {"/x/%2e%2E/mail", "/mail", ""},
      {"/./mail/.", "/mail/", ""},
      {"/mail/..", "/", ""},
      {"/../../mail", "/mail", ""},
      {"/%6Dail", "/%6Dail", ""},
      {"/mail/", "/mail/", ""},
      {"/MAIL", "/MAIL", ""},
      {"/a\\b", "/a/b", ""},
      {"/a b\"<>", "/a%20b%22%3C%3E", ""},
      {"/caf\xC3\xA9", "/caf%C3%A9", ""},
      {"/p?a=1&b=<x>#frag", "/p", "a=1&b=%3Cx%3E"},
      {"?only=query", "/", "only=query"},
      {"*", "/", ""},
  };
  for (const Case& c : cases) {
    auto t = parse_target(c.target);
    ASSERT_TRUE(t.ok()) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->query, c.query) << c.target;
  }
}

TEST(Target, BadHosts) {
  for (const char* bad : {"@evil/x", ":99999/", "x%41/", "a^b/"}) {
    EXPECT_FALSE(parse_target(bad).ok()) << bad;
  }
}

TEST(Form, Decoding) {
  // An empty segment between two ampersands yields no pair, a bare "d" yields an empty value, and
  // repeated names keep their order. The malformed "%zz" stays literal, while the lone byte FF
  // turns into U+FFFD.
  auto pairs = form_decode("a=1&b=x+y&c=%2B&&d&a=2&e=%zz&f=%C3%A9&g=%FF");
  std::vector<std::pair<std::string, std::string>> want = {
      {"a", "1"}, {"b", "x y"}, {"c", "+"}, {"d", ""}, {"a", "2"}, {"e", "%zz"}, {"f", "\xC3\xA9"},
      {"g", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, want);
  auto m = form_map("a=1&a=2");
  // The map keeps the last value of a repeated name, where form_decode keeps both.
  EXPECT_EQ(m["a"], "2");
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  EXPECT_EQ(base::utf8_lossy("ok"), "ok");
  EXPECT_EQ(base::utf8_lossy("a\xC3"), "a\xEF\xBF\xBD");
  EXPECT_EQ(base::utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");               // truncated 3-byte: one mark
  // After ED only 80 to 9F may follow, so A0 ends the sequence at once and the three bytes give
  // three marks. The nine spaces are merely a buffer that replace overwrites whole.
  EXPECT_EQ(base::utf8_lossy("\xED\xA0\x80"), std::string(3 * 3, ' ').replace(0, 9, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"));
  EXPECT_TRUE(base::valid_utf8("\xE2\x80\x94"));
  // C0 AF is an overlong spelling of "/", which UTF-8 forbids.
  EXPECT_FALSE(base::valid_utf8("\xC0\xAF"));
}

TEST(Trim, UnicodeSpaces) {
  EXPECT_EQ(base::trim_unicode("  x y \t"), "x y");
  EXPECT_EQ(base::trim_unicode("\xC2\xA0x\xE3\x80\x80"), "x");
  // A dash shares its first two bytes with spaces such as U+2003 (E2 80 83), so trimming has to
  // compare whole code points.
  EXPECT_EQ(base::trim_unicode("\xE2\x80\x94"), "\xE2\x80\x94");
  EXPECT_EQ(base::trim_unicode(""), "");
}

TEST(ConstantTime, Equality) {
  EXPECT_TRUE(base::ct_equal("abc", "abc"));
  EXPECT_FALSE(base::ct_equal("abc", "abd"));
  EXPECT_FALSE(base::ct_equal("abc", "ab"));
  EXPECT_TRUE(base::ct_equal("", ""));
}

}  // namespace
}  // namespace gateway
