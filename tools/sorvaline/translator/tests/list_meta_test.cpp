/*
 * Runs list_meta over a table of header lists and compares the whole result, or its absence, with
 * what each row expects. The same rows hold is_list_mail to the same verdict, so the two functions
 * cannot drift apart on these cases. The bracket and mailto parsing that such headers need is then
 * tested directly, through angle_value and mailto_addr.
 */
#include <gtest/gtest.h>

#include "sorvaline/translator/list_meta.h"

namespace tr = sorvaline::translator;

namespace {

struct MetaCase {
  const char* name;
  tr::HeaderList headers;
  std::optional<tr::ListMeta> want;
};

class ListMetaCase : public ::testing::TestWithParam<MetaCase> {};

TEST_P(ListMetaCase, Decides) {
  const auto got = tr::list_meta(GetParam().headers);
  // An assertion that ends the test, because the comparison below dereferences want and that is
  // valid only once both sides agree on having a value.
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (got) {
    EXPECT_EQ(*got, *GetParam().want);
  }
  EXPECT_EQ(tr::is_list_mail(GetParam().headers), got.has_value());
}

using M = tr::ListMeta;
const std::optional<std::string> none;

const MetaCase kMetaCases[] = {
    {"not_list_mail", {{"from", "a@b"}, {"subject", "hi"}}, std::nullopt},
    {"precedence_bulk", {{"precedence", "  BuLk "}}, M{"bulk mail", "", none, none, false}},
    {"precedence_list", {{"precedence", "list"}}, M{"bulk mail", "", none, none, false}},
    {"precedence_junk", {{"precedence", "junk"}}, std::nullopt},
    {"precedence_two_words", {{"precedence", "bulk mail"}}, std::nullopt},
    {"blank_headers_are_missing", {{"list-id", "  "}, {"list-unsubscribe", ""}, {"list-post", " "}}, std::nullopt},
    {"quoted_phrase", {{"list-id", "\"Weekly News\" <news.example.org>"}}, M{"Weekly News", "", none, none, false}},
    {"bare_id_named_after_post", {{"list-id", "<dev.example.org>"}, {"list-post", "<mailto:dev@example.org>"}},
     M{"dev@example.org", "dev@example.org", none, none, false}},
    {"id_with_at_is_the_address", {{"list-id", "<dev@lists.example.org>"}},
     M{"dev@lists.example.org", "dev@lists.example.org", none, none, false}},
    {"id_without_brackets", {{"list-id", "plain-list"}}, M{"plain-list", "", none, none, false}},
    {"url_and_mailto",
     {{"List-Unsubscribe", "<https://x.example/u?id=1>, <mailto:leave@x.example?subject=Stop>"}},
     M{"leave@x.example", "leave@x.example", "https://x.example/u?id=1", "mailto:leave@x.example?subject=Stop",
       false}},
    {"first_http_wins", {{"list-unsubscribe", "<http://a.example/1>,<http://b.example/2>"}},
     M{"bulk mail", "", "http://a.example/1", none, false}},
    {"case_kept_short_skipped", {{"list-unsubscribe", "<x>, <HTTPS://A.example/U>, <MAILTO:Me@A.example>"}},
     M{"Me@A.example", "Me@A.example", "HTTPS://A.example/U", "MAILTO:Me@A.example", false}},
    {"post_no", {{"list-id", "<l.example.org>"}, {"list-post", "NO"}}, M{"bulk mail", "", none, none, false}},
    {"post_bare_mailto", {{"list-post", "mailto:p@example.org"}}, M{"p@example.org", "p@example.org", none, none, false}},
    {"one_click_mixed_case",
     {{"list-unsubscribe", "<https://u.example/x>"}, {"list-unsubscribe-post", "List-Unsubscribe=One-Click"}},
     M{"bulk mail", "", "https://u.example/x", none, true}},
    {"later_pair_wins", {{"List-Id", "\"Old\" <o.example>"}, {"list-id", "\"New\" <n.example>"}},
     M{"New", "", none, none, false}},
};

// The row's name becomes the end of the test's name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ListMetaCase, ::testing::ValuesIn(kMetaCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The value is trimmed, and an empty one counts as none. In the last line the ">" stands before
// the "<" and so closes nothing.
TEST(AngleValue, FirstBracketedValue) {
  EXPECT_EQ(tr::angle_value("a <  x  > <y>"), "x");
  EXPECT_EQ(tr::angle_value("<>"), std::nullopt);
  EXPECT_EQ(tr::angle_value("< >"), std::nullopt);
  EXPECT_EQ(tr::angle_value("no brackets"), std::nullopt);
  EXPECT_EQ(tr::angle_value("x > <open"), std::nullopt);
}

// The scheme matches in any case, the address ends at "?" and is trimmed, and percent escapes stay
// as written. Without an "@", or with a space inside, there is no address.
TEST(MailtoAddr, AddressOfLink) {
  EXPECT_EQ(tr::mailto_addr("MailTo: a@b.example ?subject=x"), "a@b.example");
  EXPECT_EQ(tr::mailto_addr("mailto:a%40b@c.example"), "a%40b@c.example");
  EXPECT_EQ(tr::mailto_addr("mailto:nobody"), std::nullopt);
  EXPECT_EQ(tr::mailto_addr("mailto:a b@c"), std::nullopt);
  EXPECT_EQ(tr::mailto_addr("http://a@b"), std::nullopt);
  EXPECT_EQ(tr::mailto_addr("mailto:"), std::nullopt);
}

}  // namespace
