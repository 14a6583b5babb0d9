/*
 * Checks base's text, number and error helpers by comparing results with fixed expectations, many
 * of them held in tables of cases that a loop walks. The functions that read eight or more bytes
 * at once also get placement tests, which slide a short piece through a pad of plain letters so
 * that it meets every alignment. Expected repairs are written as raw bytes, with EF BF BD standing
 * for U+FFFD. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/byte_words.h"
#include "base/clean_text.h"
#include "base/ct_equal.h"
#include "base/debug_form.h"
#include "base/decimal.h"
#include "base/hex.h"
#include "base/os_error.h"
#include "base/utf8.h"

namespace {

TEST(ParseDecimal, UnsignedCases) {
  struct Case {
    const char* in;
    std::optional<std::uint64_t> want;
  };
  // The two values around 2^64 try the overflow test. Before the last digit v is
  // 1844674407370955161; for a 5, (limit - 5) / 10 is that same number and the digit is taken,
  // while for a 6 the quotient is one less and parsing stops before v can wrap. A lone "+" leaves
  // no digits, and in "+-1" only the first sign is removed.
  const Case cases[] = {
      {"0", 0},
      {"007", 7},
      {"+42", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::parse_decimal<std::uint64_t>(c.in), c.want) << c.in;
}

TEST(ParseDecimal, MaxAndSignRules) {
  EXPECT_EQ(base::parse_decimal<unsigned>("255", 255u), 255u);
  // At the last digit v is 25 and (255 - 6) / 10 is 24, so 256 is refused.
  EXPECT_EQ(base::parse_decimal<unsigned>("256", 255u), std::nullopt);
  EXPECT_EQ(base::parse_decimal<std::uint16_t>("65535"), 65535);
  EXPECT_EQ(base::parse_decimal<std::uint16_t>("65536"), std::nullopt);
  // Sign::none leaves the "+" in place, where it fails as a non-digit.
  EXPECT_EQ(base::parse_decimal<std::uint64_t>("+5", UINT64_MAX, base::Sign::none), std::nullopt);
  EXPECT_EQ(base::parse_decimal<std::uint64_t>("5", UINT64_MAX, base::Sign::none), 5u);
}

TEST(ParseDecimal, SignedCases) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"-9223372036854775808", INT64_MIN}, {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"-0", 0}, {"+7", 7}, {"-", std::nullopt}, {"+-7", std::nullopt}, {"--7", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(base::parse_decimal<std::int64_t>(c.in), c.want) << c.in;
  // The magnitude 128 does not fit int8_t, so the result is built as -127 - 1. Only a negative
  // value may use that extra magnitude, hence the refusal of "128" below.
  EXPECT_EQ(base::parse_decimal<std::int8_t>("-128"), -128);
  EXPECT_EQ(base::parse_decimal<std::int8_t>("128"), std::nullopt);
}

TEST(Utf8, ValidationAndLossyRepair) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const std::string R = "\xEF\xBF\xBD";
  // The number of marks shows how far decoding got. After ED the second byte may be at most 9F, so
  // A0 fails with one byte consumed, and A0 and 80 then fail singly: three marks. E2 80 is a good
  // start that merely ends early, so both bytes share one.
  const Case cases[] = {
      {"plain", true, "plain"},
      {"\xE2\x80\x94", true, "\xE2\x80\x94"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", false, R + R},                  // overlong
      {"\xED\xA0\x80", false, R + R + R},          // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},  // past U+10FFFF
      {"a\xE2\x80", false, "a" + R},               // truncated: one maximal subpart
      {"\xE2\x80" "b", false, R + "b"},
      {"\xFF", false, R},
      {std::string("a\0b", 3), true, std::string("a\0b", 3)},
      {"ab\xC3\xA9" "cd\xFF" "ef\xE2\x82" "gh", false, "ab\xC3\xA9" "cd" + R + "ef" + R + "gh"},  // stretches around bad bytes
      {"\xFF\xFE", false, R + R},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(base::utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// The word tests against every byte value at every place of a word.
TEST(ByteWords, EachTestAgainstEveryByteAtEveryPlace) {
  for (int v = 0; v < 256; ++v) {
    for (int at = 0; at < 8; ++at) {
      // 'a' is of none of the kinds tested, so each answer depends on the byte at `at` alone.
      char b[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
      b[at] = static_cast<char>(v);
      const std::uint64_t w = base::words::load8(b);
      EXPECT_EQ(base::words::any_high(w), v >= 0x80) << v << " at " << at;
      // From 0xA0 up, subtracting 0x20 leaves the top bit set; the & ~w in below_marks is what
      // keeps such bytes from counting as low.
      EXPECT_EQ(base::words::any_below(w, 0x20), v < 0x20) << v << " at " << at;
      EXPECT_EQ(base::words::any_equal(w, '"'), v == '"') << v << " at " << at;
      EXPECT_EQ(base::words::any_equal(w, '\\'), v == '\\') << v << " at " << at;
    }
  }
}

// The first marked byte is found wherever it lies, whatever the bytes after
// it (a borrow may mark those falsely), and in marks ORed together.
TEST(ByteWords, FirstMarkedIsTheFirstMatch) {
  namespace w8 = base::words;
  for (int at = 0; at < 8; ++at) {
    // 0x20 shows the false mark on a little-endian machine: 0x01 - 0x20 borrows from the next
    // byte, and 0x20 - 0x20 - 1 becomes 0xFF, whose top bit is set. Since that byte lies later in
    // memory, the first mark stays right.
    for (int after : {0x00, 0x01, 0x20, 0x21, 0x22, 0x5C, 0x80, 0xFF}) {
      char b[8] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
      for (int k = at + 1; k < 8; ++k) b[k] = static_cast<char>(after);
      b[at] = '\x01';
      std::uint64_t w = w8::load8(b);
      EXPECT_EQ(w8::first_marked(w8::below_marks(w, 0x20)), static_cast<std::size_t>(at)) << at << " " << after;
      b[at] = '"';
      w = w8::load8(b);
      EXPECT_EQ(w8::first_marked(w8::equal_marks(w, '"') | w8::below_marks(w, 0x20) | w8::equal_marks(w, '\\')),
                static_cast<std::size_t>(at))
          << at << " " << after;
    }
  }
}

// Validation and lossy repair skip ASCII 32 and eight bytes at a time: a
// bad or a multibyte sequence at any place of a word, of a run of four
// words, or across two is still found.
TEST(Utf8, ValidAndLossyAtEveryPlace) {
  // 75 letters make two steps of 32, one of eight and a tail of three, so each stage of the ASCII
  // skip is entered.
  const std::string pad(75, 'a');
  struct Case {
    std::string piece, repaired;
  };
  const Case cases[] = {
      {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"}, {"\x7F", "\x7F"},
      {"\xFF", "\xEF\xBF\xBD"}, {"\xC3", "\xEF\xBF\xBD"}, {"\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= pad.size(); ++at) {
      const std::string s = pad.substr(0, at) + c.piece + pad.substr(at);
      // A piece is valid exactly when its repair equals it, so the table needs no separate flag.
      EXPECT_EQ(base::valid_utf8(s), c.piece == c.repaired) << at << " " << base::debug_quote(c.piece);
      EXPECT_EQ(base::utf8_lossy(s), pad.substr(0, at) + c.repaired + pad.substr(at)) << at;
    }
  }
}

// The word-at-a-time pass finds a stray control or a bad byte at every
// place of a word and across word edges, and passes what is clean.
TEST(Utf8, CleanTextAtEveryPlace) {
  // Two whole words and three bytes over, so pieces also land in the tail that is read byte by
  // byte.
  const std::string pad(19, 'a');
  struct Case {
    std::string piece;
    bool clean;
  };
  // Tab, line feed and carriage return are below 0x20 too, so they stop the word pass and must
  // then be let through by the single-byte check.
  const Case cases[] = {
      {"\t\n\r", true}, {"\xC3\xA9", true}, {"\xE2\x80\x94", true}, {"\x7F~ ", true},
      {std::string(1, '\0'), false}, {"\x01", false}, {"\x1F", false}, {"\x1B", false},
      {"\xFF", false}, {"\xC3", false}, {"\xE2\x80", false}, {"\x80", false},
  };
  for (const Case& c : cases) {
    for (std::size_t at = 0; at <= pad.size(); ++at) {
      std::string s = pad.substr(0, at) + c.piece + pad.substr(at);
      EXPECT_EQ(base::clean_text(s), c.clean) << at << " " << base::debug_quote(c.piece);
      // The two functions walk the text separately, one by words and one by bytes, so this holds
      // them to the same rule.
      EXPECT_EQ(base::clean_text(s), base::utf8_lossy_text(s) == s) << at;
    }
  }
}

TEST(Utf8, AppendAndTrim) {
  std::string s;
  // One code point for each encoded length from one to four bytes, then a surrogate, which must
  // come out as U+FFFD.
  for (std::uint32_t cp : {0x41u, 0xE9u, 0x20ACu, 0x1F600u, 0xD800u}) base::append_utf8(s, cp);
  EXPECT_EQ(s, "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD");
  EXPECT_EQ(base::trim_unicode("\xE3\x80\x80 x y\xC2\xA0\n"), "x y");
  EXPECT_EQ(base::trim_unicode(" \xFF "), "\xFF");
  EXPECT_EQ(base::trim_unicode_start("  a "), "a ");
  EXPECT_EQ(base::trim_unicode_end("  a "), "  a");
  EXPECT_EQ(base::trim_unicode(" \t "), "");
  // The end: ASCII from the back, anything else by walking forward.
  const std::pair<std::string, std::string> ends[] = {
      {"", ""},
      {"a", "a"},
      {"a \t\r\n", "a"},
      {"x\xC2\xA0", "x"},                // no-break space
      {"x\xC2\xA0 \n", "x"},
      {"x\xE3\x80\x80y ", "x\xE3\x80\x80y"},
      {"x\xE2\x80", "x\xE2\x80"},        // a cut-off sequence is not white
      {"x\xFF  ", "x\xFF"},
      {"\xC2\xA0\xE3\x80\x80  ", ""},
  };
  // For x, C2 A0, space, line feed, the backward loop drops the last two and stops at A0. The
  // forward walk then sets `end` to 1 after x and leaves it there over the no-break space. Invalid
  // bytes do move `end`, so they are kept.
  for (const auto& [in, want] : ends) EXPECT_EQ(base::trim_unicode_end(in), want) << in;
}

TEST(Ascii, CaseAndTrim) {
  // C3 89 is a capital letter outside ASCII and must come back unfolded.
  EXPECT_EQ(base::ascii_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");
  EXPECT_EQ(base::ascii_upper("abc"), "ABC");
  EXPECT_TRUE(base::ascii_iequals("Content-Length", "content-length"));
  EXPECT_FALSE(base::ascii_iequals("a", "ab"));
  EXPECT_TRUE(base::ascii_istarts_with("INBOX.Sent", "inbox"));
  EXPECT_TRUE(base::ascii_iends_with("x.ORG", ".org"));
  EXPECT_EQ(base::trim("\t\v x \r\n"), "x");
  // The line feed is not in kSpaceTab, so it ends the trimming and shields the space before it.
  EXPECT_EQ(base::trim(" \t x \n", base::kSpaceTab), "x \n");
  EXPECT_EQ(base::trim_start("  x "), "x ");
  EXPECT_EQ(base::trim_end("  x "), "  x");
  EXPECT_EQ(base::trim("   "), "");
  EXPECT_EQ(base::lower_first("Connection refused"), "connection refused");
  EXPECT_EQ(base::lower_first(""), "");
}

TEST(Hex, DigitValues) {
  // The refused characters are the direct neighbours of the three accepted ranges, where a bound
  // off by one would show.
  const std::pair<char, int> cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}};
  for (auto [c, want] : cases) EXPECT_EQ(base::hex_value(c), want) << c;
}

TEST(DebugForm, QuotesLikeTheSystemPrintsThem) {
  struct Case {
    std::string in, want;
  };
  // The NUL case gives its length, since a plain literal would end at that byte and yield an empty
  // string.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("\0", 1), "\"\\0\""},
      {"\x01\x7F", "\"\\u{1}\\u{7f}\""},
      {"\xC2\x85", "\"\\u{85}\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\xFF", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(base::debug_quote(c.in), c.want);
  EXPECT_EQ(base::debug_opt(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(base::debug_opt(std::nullopt), "None");
  EXPECT_EQ(base::debug_opt_number(std::optional<int>(9)), "Some(9)");
  // A bare nullopt would not do here: the template has to deduce N from the optional's type.
  EXPECT_EQ(base::debug_opt_number(std::optional<int>()), "None");
}

TEST(OsError, CarriesTheNumber) {
  // The wording comes from the C library, so the test expects its English message and ENOENT being
  // 2.
  EXPECT_EQ(base::os_error(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory");
}

TEST(CtEqual, ComparesWholeInputs) {
  EXPECT_TRUE(base::ct_equal("secret", "secret"));
  // Only the last byte differs, so the loop has to reach the end: 't' ^ 'T' is 0x20 and leaves acc
  // non-zero.
  EXPECT_FALSE(base::ct_equal("secret", "secreT"));
  EXPECT_FALSE(base::ct_equal("secret", "secret!"));
  // With no bytes the loop never runs and acc stays 0, so two empty inputs are equal.
  EXPECT_TRUE(base::ct_equal("", ""));
}

}  // namespace
