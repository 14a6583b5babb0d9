/*
 * Checks how the reader turns outside text into output: plain message text into escaped HTML with
 * links, and an attachment's name and type into response headers. Results are compared as whole
 * strings, so a change in escaping or attribute order fails here. No store or app is needed.
 */
#include <gtest/gtest.h>

#include "mail/reader.h"

namespace {

// Inserts both arguments as given: enc must already be percent-encoded and text HTML-escaped, so
// an & in an address is %26 in the first and &amp; in the second.
std::string link(const std::string& enc, const std::string& text) {
  return "<a href=\"/open?u=" + enc + "\" rel=\"noopener noreferrer\">" + text + "</a>";
}

TEST(Linkify, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"see https://a.test/x.", "see " + link("https%3A%2F%2Fa.test%2Fx", "https://a.test/x") + "."},
      {"(http://a.test/p)", "(" + link("http%3A%2F%2Fa.test%2Fp", "http://a.test/p") + ")"},
      {"at https://a.test/?q=1&b=2!?", "at " + link("https%3A%2F%2Fa.test%2F%3Fq%3D1%26b%3D2", "https://a.test/?q=1&amp;b=2") + "!?"},
      {"<https://a.test>\"x", "&lt;" + link("https%3A%2F%2Fa.test", "https://a.test") + "&gt;&quot;x"},
      {"HTTPS://A.TEST/ stays", "HTTPS://A.TEST/ stays"},
      {"http:// then", link("http%3A%2F%2F", "http://") + " then"},
      {"http://.", link("http%3A%2F%2F", "http://") + "."},
      {"a https://x.test & http://y.test", "a " + link("https%3A%2F%2Fx.test", "https://x.test") + " &amp; " +
                                               link("http%3A%2F%2Fy.test", "http://y.test")},
      // a no-break space ends the address like any Unicode white space
      {"https://a.test\xC2\xA0next", link("https%3A%2F%2Fa.test", "https://a.test") + "\xC2\xA0next"},
      {"javascript:alert(1) <b>", "javascript:alert(1) &lt;b&gt;"},
      {"https://a.test/\"onmouseover=\"x", link("https%3A%2F%2Fa.test%2F", "https://a.test/") + "&quot;onmouseover=&quot;x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(mail::linkify(c.in), c.out) << c.in;
}

TEST(AttachmentAnswer, HeadersCannotBeSplitAndNothingRuns) {
  auto r = mail::attachment_response("a\"b\r\nSet-Cookie: x=1\\.pdf", "application/pdf", "%PDF");
  // Looking up a missing header yields an empty string, so its comparison fails instead of
  // crashing.
  std::map<std::string, std::string> h(r.headers.begin(), r.headers.end());
  // The quote, backslash, CR and LF are dropped, which keeps the rest of the name inside one
  // quoted value.
  EXPECT_EQ(h["Content-Disposition"], "attachment; filename=\"abSet-Cookie: x=1.pdf\"");
  EXPECT_EQ(h["Content-Type"], "application/pdf");
  EXPECT_EQ(h["Content-Security-Policy"], "default-src 'none'; sandbox");
  EXPECT_EQ(h["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(h["Cache-Control"], "no-store");
  EXPECT_EQ(r.body, "%PDF");

  struct Case {
    const char* type;
    const char* sent;
  };
  const Case types[] = {
      {"image/svg+xml", "image/svg+xml"},
      {"", "application/octet-stream"},
      {"  ", "application/octet-stream"},
      {"text/html\r\nX-Evil: 1", "application/octet-stream"},
      {"text/html; charset=\"x\"", "application/octet-stream"},
      {"noslash", "application/octet-stream"},
  };
  for (const auto& t : types) {
    auto a = mail::attachment_response("x", t.type, "");
    // Read by position: the type must stay the first header and the disposition the second.
    EXPECT_EQ(a.headers[0].second, t.sent) << t.type;
  }
  auto utf = mail::attachment_response("r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", "");
  // Each é is two UTF-8 bytes, hence two underscores in the plain name and %C3%A9 in the extended
  // one.
  EXPECT_EQ(utf.headers[1].second, "attachment; filename=\"r__sum__.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf");
}

}  // namespace
