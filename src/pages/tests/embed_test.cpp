// The embed check as one table: every refusal with its phrase, and the
// look-alikes that must pass.
#include <gtest/gtest.h>

#include "pages/embed.h"

namespace {

// One row: the markup to scan and the whole phrase expected back, not just a part of it.
struct Case {
  const char* html;
  const char* phrase;  // nullptr: the page passes
};

// Neighbouring rows mark where a rule stops. "< IFRAME>" is refused, so neither a space before the
// name nor its case hides an element, while "< " with no name passes. A url() counts inside a
// style element or attribute but not in plain text after </style>. The row that closes with
// </Style> breaks two rules and expects the CSS phrase, the first in document order. Script text
// is scanned like markup, so an img tag inside a string is refused too, whereas attributes on an
// end tag are ignored.
const Case kCases[] = {
    // element rules
    {"<iframe src=data:text/html,x></iframe>", "a <iframe> element"},
    {"< IFRAME>", "a <iframe> element"},
    {"<svg></svg>", "a <svg> element"},
    {"<base href=/>", "a <base> element"},
    {"<link rel=stylesheet href=https://x/y.css>", "a <link> element"},
    {"<embed>", "a <embed> element"},
    {"<object data=x>", "a <object> element"},
    {"<meta http-equiv=REFRESH content=\"0;url=https://x\">", "a <meta http-equiv=refresh> redirect"},
    {"<meta http-equiv=\" refresh\">", nullptr},
    {"<style>body{background:url( 'data:image/png;base64,AA' )}</style>", nullptr},
    {"<style>p{background:url(https://x/y.png)}</style>", "a CSS url() that is not inline data"},
    {"<STYLE>p{background:URL(\"//x/y.png\")}</Style><img src=x>", "a CSS url() that is not inline data"},
    {"<style>p{}</style>url(https://x) is text", nullptr},
    // attribute rules
    {"<img src=https://x/y.png>", "a img whose src is not inline data"},
    {"<img alt src=pic.png>", "a img whose src is not inline data"},
    {"<img src>", "a img whose src is not inline data"},
    {"<img src = \"data:image/png;base64,AA\">", nullptr},
    {"<IMG SRC=DATA:image/png;base64,AA>", nullptr},
    {"<video poster=//x/p.png src=data:video/webm;base64,AA>", "a video whose poster is not inline data"},
    {"<audio src=a.ogg>", "a audio whose src is not inline data"},
    {"<script src=https://cdn/x.js></script>", "a script whose src is not inline data"},
    {"<input type=image src=x.png>", "a input whose src is not inline data"},
    {"<td background=x.png>", "a td whose background is not inline data"},
    {"<img srcset=\"data:a 1x\">", "a srcset attribute (inline a single data: URI instead)"},
    {"<p style=\"background:url(https://x)\">", "a style url() that is not inline data"},
    {"<p style=\"background:url(data:x)\">", nullptr},
    {"<a href=\"JavaScript:alert(1)\">x</a>", "a javascript: link"},
    {"<a href=\" javascript:alert(1)\">x</a>", nullptr},
    {"<a href=vbscript:x>", "a javascript: link"},
    {"<a href=https://example.org/>fine</a>", nullptr},
    {"<form action=/post>", nullptr},
    {"<form action=\"HTTPS://x/pay\">", "a form that submits to another origin"},
    {"<form action=//x/pay>", "a form that submits to another origin"},
    {"<form action=file:///etc>", "a form that submits to another origin"},
    // the scanner itself
    {"", nullptr},
    {"a<b then c>", nullptr},
    {"a <b", "an unclosed tag"},
    {"<img src=\"data:x", "an unclosed tag"},
    {"<!-- <img src=x>", "an unclosed comment"},
    {"<!--><img src=data:x>", nullptr},
    {"<!-- <img src=x> --><p>", nullptr},
    {"<!doctype html><p>", nullptr},
    {"</img src=x>", nullptr},
    {"x <", nullptr},
    {"< ", nullptr},
    {"<script>var s='<img src=x>'</script>", "a img whose src is not inline data"},
};

// Non-fatal checks let one run report each failing row, and the markup is added to the message
// because the rows have no names.
TEST(ExternalEmbed, EveryRuleAndItsLookAlikes) {
  for (const Case& c : kCases) {
    auto got = pages::external_embed(c.html);
    if (c.phrase) {
      EXPECT_EQ(got.value_or("(passes)"), c.phrase) << c.html;
    } else {
      // A look-alike that is refused prints the phrase it drew, which tells which rule reached too
      // far.
      EXPECT_FALSE(got.has_value()) << c.html << " -> " << got.value_or("");
    }
  }
}

}  // namespace
