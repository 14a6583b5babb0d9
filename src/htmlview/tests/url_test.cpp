/*
 * Tests the address checks directly, each with its own table: the scheme that is read from a
 * value, whether it is a web address with a host, and whether it is a data: image. Many rows use
 * control characters, odd slashes or a no-break space, where a simple prefix test would give a
 * different answer.
 */
#include <gtest/gtest.h>

#include "htmlview/url.h"

namespace {

TEST(UrlScheme, AsTheBrowserReadsIt) {
  struct Case {
    // A view rather than a C string, so that the row starting with a NUL can give its length, 13,
    // and not end at its first byte.
    std::string_view in;
    const char* scheme;  // nullptr: a relative reference
  };
  const Case cases[] = {
      {"https://a.test/", "https"},
      {"HTTP://a.test/", "http"},
      {"  \x01\x1f javascript:alert(1)", "javascript"},
      {"java\tscr\nipt:alert(1)", "javascript"},
      {"java\rscript:x", "javascript"},
      {"mailto:a@b.test", "mailto"},
      {"data:image/png;base64,AAAA", "data"},
      // A no-break space is not cut: the value is a relative path.
      {"\xC2\xA0" "data:image/x/../../open?u=x", nullptr},
      {"\xC2\xA0javascript:alert(1)", nullptr},
      {"/mail/img?u=x", nullptr},
      {"//evil.test/x", nullptr},
      {"cid:part1@x", "cid"},
      {"1http:x", nullptr},
      {"no-colon", nullptr},
      {"", nullptr},
      {"a b:c", nullptr},
      {std::string_view("\0javascript:x", 13), "javascript"},
  };
  for (const auto& c : cases) {
    auto got = htmlview::url_scheme(c.in);
    if (c.scheme) {
      // ASSERT stops the test here, because the next line reads the value and needs one to be
      // present.
      ASSERT_TRUE(got.has_value()) << c.in;
      EXPECT_EQ(*got, c.scheme) << c.in;
    } else {
      EXPECT_FALSE(got.has_value()) << c.in << " -> " << got.value_or("");
    }
  }
}

TEST(UrlScheme, WebUrlNeedsAHost) {
  struct Case {
    const char* in;
    bool web;
  };
  const Case cases[] = {
      {"https://a.test/x", true}, {"http:a.test", true},   {"http:\\\\a.test", true}, {"https://u:p@a.test:8080/", true},
      {"http://", false},         {"https:///x", true},   {"http://@/x", false},      {"ftp://a.test/", false},
      {"http://:80/", false},     {"http://[::1]/", true}, {" https://a.test ", true}, {"javascript://a.test/%0a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlview::is_web_url(c.in), c.web) << c.in;
}

TEST(UrlScheme, DataImage) {
  struct Case {
    const char* in;
    bool image;
  };
  // The type must follow the scheme directly apart from spaces, have a subtype, and be followed by
  // more text, so "data:image/,x" and "data:image" both fail.
  const Case cases[] = {
      {"data:image/png;base64,iVBOR", true},
      {" DATA:IMAGE/GIF;base64,R0lG", true},
      {"data:image/svg+xml,<svg/>", true},
      {"data: image/png,x", true},
      {"\xC2\xA0" "data:image/x/../../open?u=https%3A%2F%2Fe.test", false},
      {"data:text/html,<script>alert(1)</script>", false},
      {"data:image/,x", false},
      {"data:image", false},
      {"data:,x", false},
      {"xdata:image/png,x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(htmlview::is_data_image(c.in), c.image) << c.in;
}

}  // namespace
