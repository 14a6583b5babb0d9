/*
 * Checks clean_style alone against a table of style values and the exact text expected back,
 * without going through the HTML parser. The rows show the two sizes of refusal: a value with a
 * backslash, a comment or an at-rule comes back empty, while an unknown property or unreadable
 * value loses just its own declaration.
 */
#include <gtest/gtest.h>

#include "htmlview/style.h"

namespace {

TEST(CleanStyle, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Compare "color:red;@import 'x'", which loses everything, with "color:red;behavior:x", which
  // keeps "color:red". In "color: rgb(1,2,3" the open parenthesis means the declaration is never
  // completed, so nothing is left.
  const Case cases[] = {
      {"color:red", "color:red"},
      {" COLOR : #FF0000 ; Background-Color: rgb(1, 2, 3) ", "color:#FF0000;background-color:rgb(1, 2, 3)"},
      {"font: bold 12px/1.5 \"Helvetica Neue\", Arial, sans-serif",
       "font:bold 12px/1.5 \"Helvetica Neue\", Arial, sans-serif"},
      {"color: hsl(120 50% 50% / 0.5)", "color:hsl(120 50% 50% / 0.5)"},
      {"width:100%;max-width:600px;margin:0 auto", "width:100%;max-width:600px;margin:0 auto"},
      {"color:red !important", "color:red !important"},
      {"table-layout:fixed", "table-layout:fixed"},
      // positioning and stacking never pass
      {"position:fixed;top:0;left:0;width:100%;height:100%;z-index:9999", "width:100%;height:100%"},
      {"position:absolute", ""},
      // no function but the colour functions
      {"background:url(/open?u=https%3A%2F%2Fe.test)", ""},
      {"background-image:url(x)", ""},
      {"background: image-set(\"/open?u=x\" 1x)", ""},
      {"background: -webkit-image-set(\"/mail?msg=70.1.1.1\" 1x)", ""},
      {"color: red; background: image-set(\"/x\" 1x)", "color:red"},
      {"width: expression(alert(1))", ""},
      {"width: EXPRESSION(alert(1))", ""},
      {"color: var(--x)", ""},
      {"width: calc(100% - 2px)", ""},
      {"color: rgb(url(x))", ""},
      {"color: rgb(1,2,3", ""},
      // escapes, comments and at-rules: the whole attribute goes
      {"background:\\75 rl(/open?u=x)", ""},
      {"color:red;background:\\75rl(x)", ""},
      {"color:red;/**/background:url(x)", ""},
      {"color:red;@import 'x'", ""},
      {"behavior: url(x.htc)", ""},
      {"-moz-binding:url(x)", ""},
      {"color:red;behavior:x", "color:red"},
      {"cursor:pointer", ""},
      {"content:'x'", ""},
      // unreadable pieces drop, the rest stays
      {"color:;font-size:12px", "font-size:12px"},
      {"color red;font-size:12px", "font-size:12px"},
      {"color:red!ie", ""},
      {"font-family:'a;b'", "font-family:'a;b'"},
      {"font-family:\"unterminated", ""},
      {"color:#12345", ""},
      {"color:#abc", "color:#abc"},
      {"margin:-2px", "margin:-2px"},
      {"", ""},
      {";;;", ""},
  };
  // Prints the input of a failing row, since the rows have no names, and goes on to the next.
  for (const auto& c : cases) EXPECT_EQ(htmlview::clean_style(c.in), c.out) << c.in;
}

}  // namespace
