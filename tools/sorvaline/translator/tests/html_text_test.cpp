/*
 * Pins down the conversion from HTML to text as pairs of input and exact output, then the
 * white-space tidying on its own. The table runs through one parameterised test that takes each
 * row's name as its test name, so names must be unique and made of letters, digits and
 * underscores.
 */
#include <gtest/gtest.h>

#include "sorvaline/translator/html_text.h"

namespace tr = sorvaline::translator;

namespace {

struct Case {
  const char* name;
  std::string html;
  std::string text;
};

class HtmlToText : public ::testing::TestWithParam<Case> {};

TEST_P(HtmlToText, Converts) { EXPECT_EQ(tr::html_to_text(GetParam().html), GetParam().text); }

// A "<" reaches to the next ">", whatever lies between: in "5 < 6</div>7" it swallows " 6</div",
// which leaves "5 7". With no ">" to come, only the "<" itself goes. Break tags are known by how
// they begin, so "<pre>" and "<link>" break a line too, while closing tags do not.
const Case kCases[] = {
    {"paragraphs", "<p>a</p><p>b</p>", "a\nb"},
    {"style_vanishes", "<style>p{}</style>Hi", "Hi"},
    {"script_vanishes", "x<script>if (a < b) {}</script>y", "xy"},
    {"closer_case_and_space", "<SCRIPT>1</Script >z", "z"},
    {"closer_without_gt", "a<style>b</style", "a"},
    {"unclosed_script_is_a_tag", "<script>never closed <b>bold</b>", "never closed bold"},
    {"lone_lt_dropped", "a < b", "a  b"},
    {"lt_swallows_to_next_gt", "5 < 6</div>7", "5 7"},
    {"br_any_case", "a<BR>b<br/>c", "a\nb\nc"},
    {"prefix_rule_pre_link", "a<pre>b<link rel=x>c", "a\nb\nc"},
    {"td_h4_no_break", "a<td>b<h4>c", "abc"},
    {"closing_and_comment", "a</p>b<!-- c -->d<!doctype html>e", "abde"},
    {"nbsp", "a&nbsp;b", "a b"},
    {"numeric", "&#65;&#x41;&#X41;&#+65;", "AAAA"},
    {"named", "&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
    {"typographic", "&ndash;&mdash;&lsquo;&rsquo;&ldquo;&rdquo;&hellip;",
     "\u2013\u2014\u2018\u2019\u201C\u201D\u2026"},
    {"not_rescanned", "&amp;lt;", "&lt;"},
    {"unknown_name_kept", "x &bogus; y", "x &bogus; y"},
    {"names_are_case_sensitive", "&AMP;", "&AMP;"},
    {"no_semicolon", "fish & chips &lt", "fish & chips &lt"},
    {"surrogate_invalid", "&#xD800;", "&#xD800;"},
    {"beyond_unicode", "&#x110000;", "&#x110000;"},
    {"overflow", "&#4294967296;", "&#4294967296;"},
    {"empty_digits", "&#;&#x;&#+;", "&#;&#x;&#+;"},
    {"amp_then_valid", "&&amp;", "&&"},
    {"blank_runs", "<p>a</p>\n\n\n\n\n\n<p>b</p>", "a\n\nb"},
    {"ends_trimmed", "\n\n  a  \r\n\r\n", "  a"},
    {"crlf_lines", "a\r\nb\r\n", "a\nb"},
    {"only_tags", "<div></div><br>", ""},
    {"first_letter_of_a_break_tag", "a<body>b<HR>c<Table>d<s>e<STYLE>x</style>f<Strong>g", "ab\nc\ndefg"},
};

INSTANTIATE_TEST_SUITE_P(Cases, HtmlToText, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TidyWhitespace, FoldsAndTrims) {
  // White space at line ends goes, the space before "b" stays, and the two blank lines fold into
  // one.
  EXPECT_EQ(tr::tidy_whitespace("a \t\n\n\n b\u3000\n"), "a\n\n b");
  EXPECT_EQ(tr::tidy_whitespace(""), "");
  EXPECT_EQ(tr::tidy_whitespace("\n\n\n"), "");
  // Unicode white space at a line end goes too.
  EXPECT_EQ(tr::tidy_whitespace("x\u00A0\ny"), "x\ny");
  // Lines that move towards the start past dropped blank lines and white
  // space keep their bytes.
  EXPECT_EQ(tr::tidy_whitespace("\n \r\n\nab \n\n\n\ncd\r\n ef\t\n\r\n\u3000\ngh"), "ab\n\ncd\n ef\n\ngh");
  EXPECT_EQ(tr::tidy_whitespace("ab\ncd\n\nef"), "ab\ncd\n\nef");
}

}  // namespace
