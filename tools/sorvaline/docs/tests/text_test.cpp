/*
 * Checks the text helpers on ASCII, multi-byte and invalid UTF-8, with such input spelled out as
 * bytes.
 */
#include "sorvaline/text.h"

#include <gtest/gtest.h>

namespace t = sorvaline::text;

TEST(Text, DebugQuote) {
  struct Case { std::string in, out; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"t\tr\rn\n", "\"t\\tr\\rn\\n\""},
      {std::string("z\0e", 3), "\"z\\0e\""},
      {"\x1b[", "\"\\u{1b}[\""},
      {"\x7f", "\"\\u{7f}\""},
      {"caf\xc3\xa9 \xc2\xb7", "\"caf\xc3\xa9 \xc2\xb7\""},
  };
  for (const auto& c : cases) EXPECT_EQ(t::debug_quote(c.in), c.out) << c.in;
}

// A cut-off but so far valid sequence gives one mark: E2 82 before z becomes one, and the z is
// kept. ED A0 80 gives three, as A0 may not follow ED.
TEST(Text, LossyUtf8ReplacesMaximalInvalidSequences) {
  struct Case { std::string in, out; };
  const std::string R = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"ok \xe2\x82\xac", "ok \xe2\x82\xac"},
      {"a\xffz", "a" + R + "z"},
      {"\xe2\x82z", R + "z"},           // truncated three-byte sequence: one mark
      {"\xe2\x82", R},                  // cut at the end
      {"\xc0\xaf", R + R},              // overlong lead: each byte on its own
      {"\xed\xa0\x80", R + R + R},      // surrogate: lead refuses its second byte
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(t::lossy_utf8(c.in), c.out);
}

// Widths count characters: é is two bytes but one character, so width 3 adds two blanks.
TEST(Text, TrimCountCutPad) {
  EXPECT_EQ(t::trim("  \t x y \n"), "x y");
  EXPECT_EQ(t::trim("\xe3\x80\x80word\xc2\xa0"), "word");  // ideographic space, no-break space
  EXPECT_EQ(t::trim("   "), "");
  EXPECT_EQ(t::char_count("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_EQ(t::char_prefix("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");
  EXPECT_EQ(t::char_prefix("ab", 60), "ab");
  EXPECT_EQ(t::pad_right("\xc3\xa9", 3), "\xc3\xa9  ");
  EXPECT_EQ(t::pad_right("toolong", 3), "toolong");
}

TEST(Text, CaseFolding) {
  EXPECT_EQ(t::ascii_lower("AbC\xc3\x84"), "abc\xc3\x84");  // Ä untouched
  EXPECT_EQ(t::unicode_lower("AbC\xc3\x84"), "abc\xc3\xa4");
  EXPECT_TRUE(t::ascii_iequals("Work", "wORK"));
  EXPECT_FALSE(t::ascii_iequals("Work", "Works"));
}
