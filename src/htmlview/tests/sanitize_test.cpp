/*
 * Runs message HTML through sanitize and clean and compares the result with exact strings. A table
 * covers one small input per row with remote pictures held back, and the tests after it cover what
 * a table row cannot show well: the two picture modes and their count, very deep nesting, long but
 * shallow input, and broken UTF-8. Because the comparison is exact, a change in attribute order,
 * escaping or implied tags shows up as a failure too, even where the new output would mean the
 * same to a browser.
 */
#include <gtest/gtest.h>

#include <string>

#include "htmlview/sanitize.h"

namespace {

// Written last in every link's start tag, after the attributes that were kept, and also when the
// href was dropped. The leading space lets it follow them directly.
constexpr const char* kRel = " rel=\"noopener noreferrer\"";

// One row of the table. The name is printed on failure; in and out are std::string because several
// rows join the results of a() with literals.
struct Case {
  const char* name;
  std::string in;
  std::string out;  // with remote pictures held back
};

// Builds the expected form of a link. attrs goes straight after "<a", so it must be empty or start
// with a space: a("", "j") gives a link with no attribute but rel. Neither argument is escaped
// here, so both must be given as they should appear in the output.
std::string a(const std::string& attrs, const std::string& text) { return "<a" + attrs + kRel + ">" + text + "</a>"; }

// One table of hostile and ordinary message HTML with the exact output.
const Case kCorpus[] = {
    // --- script, style and their content
    {"script goes with its text", "<p>a<script>alert(1)</script>b</p>", "<p>ab</p>"},
    {"style element goes with its rules", "<style>body{display:none}</style><p>x</p>", "<p>x</p>"},
    {"style with @import", "<style>@import url(https://e.test/x.css);</style>t", "t"},
    {"whole document", "<!DOCTYPE html><html><head><title>T&lt;</title><style>b{}</style><meta charset=utf-8></head>"
                       "<body bgcolor=\"#fff\"><p>hi<!-- c --></p></body></html>",
     "T&lt;<p>hi</p>"},
    {"comments and processing instructions", "a<!-- <script>x</script> --><?php x ?>b", "ab"},
    // --- mutation XSS: raw-text and foreign-content tricks
    {"noscript title breakout", "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
     "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"},
    {"template content", "<template><script>alert(1)</script><img src=x onerror=alert(1)></template>", "<img>"},
    {"svg style holds markup", "<svg><p><style><img src=x onerror=alert(1)></style></p></svg>", ""},
    {"svg style attribute breakout", "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">", "<p></p>"},
    {"math mglyph style", "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>", "<table></table>"},
    {"math html integration", "<math><mi><a href=\"https://x.test\">m</a></mi></math>",
     a(" href=\"/open?u=https%3A%2F%2Fx.test\"", "m")},
    {"svg links are not html links", "<svg><a xlink:href=\"javascript:alert(1)\"><text>t</text></a>"
                                     "<animate onbegin=\"alert(1)\" attributeName=\"href\" to=\"javascript:alert(1)\"/></svg>",
     "t"},
    {"math href", "<math href=\"javascript:alert(1)\"><mi xlink:href=\"javascript:alert(1)\">m</mi></math>", "m"},
    {"foreignObject", "<svg><foreignObject><div onclick=\"alert(1)\">fo</div></foreignObject></svg>", "<div>fo</div>"},
    {"textarea text stays text", "<textarea>&lt;/textarea&gt;<img src=x onerror=alert(1)></textarea>",
     "&lt;/textarea&gt;&lt;img src=x onerror=alert(1)&gt;"},
    {"title, xmp, noembed, noframes", "<title><b></title><xmp><i></xmp><noembed><img src=x></noembed><noframes><u></noframes>",
     "&lt;b&gt;&lt;i&gt;&lt;img src=x&gt;&lt;u&gt;"},
    {"plaintext", "<div><plaintext><script>alert(1)</script>", "<div>&lt;script&gt;alert(1)&lt;/script&gt;</div>"},
    {"escaped text stays escaped", "<p>a &lt;script&gt; b &amp;amp; c</p>", "<p>a &lt;script&gt; b &amp;amp; c</p>"},
    {"attribute quotes", "<p title='a\"b&lt;c'>q</p>", "<p title=\"a&quot;b&lt;c\">q</p>"},
    {"closing the reader's own elements", "</div></section><script>alert(1)</script><b>in</b></div>", "<b>in</b>"},
    {"nested links", "<a href=\"https://a.test\"><a href=\"https://b.test\">n</a></a>",
     a(" href=\"/open?u=https%3A%2F%2Fa.test\"", "") + a(" href=\"/open?u=https%3A%2F%2Fb.test\"", "n")},
    // --- javascript: behind case, controls and entities
    {"javascript: in any case and after controls",
     "<a href=\"&#106;avascript:alert(1)\">j</a><a href=\"jav&#x09;ascript:alert(1)\">t</a>"
     "<a href=\"&#x01;javascript:alert(1)\">c</a><a href=\" JaVaScRiPt:alert(1)\">s</a>",
     a("", "j") + a("", "t") + a("", "c") + a("", "s")},
    {"javascript: behind NUL, &Tab; and &colon;",
     "<a href=\"java&#0;script:alert(1)\">n</a><a href=\"&Tab;javascript:alert(1)\">t</a>"
     "<a href=\"javascript&colon;alert(1)\">c</a>",
     a("", "n") + a("", "t") + a("", "c")},
    {"javascript and vbscript pictures", "<IMG SRC=\"javascript:alert(1)\"><img src=x:x onerror=alert(1)><img src=\"vbscript:x\">",
     "<img><img><img>"},
    {"data: documents", "<a href=\"data:text/html;base64,PHNjcmlwdD4=\">d</a><img src=\"data:text/html,<script>alert(1)</script>\">",
     a("", "d") + "<img>"},
    // --- links
    {"web link goes through /open", "<a href=\"https://a.test/?q=1&amp;b=2\">x</a>",
     a(" href=\"/open?u=https%3A%2F%2Fa.test%2F%3Fq%3D1%26b%3D2\"", "x")},
    {"link value encoded as it came", "<a href=\"   https://a.test/x y  \">s</a>",
     a(" href=\"/open?u=%20%20%20https%3A%2F%2Fa.test%2Fx%20y%20%20\"", "s")},
    {"mailto kept, others dropped",
     "<a href=\"mailto:ann@example.test?subject=hi\">m</a><a href=\"ftp://x.test/\">f</a><a href=\"//evil.test/\">p</a>"
     "<a href=\"http://\">e</a><a href=\"x\">r</a>",
     a(" href=\"mailto:ann@example.test?subject=hi\"", "m") + a("", "f") + a("", "p") + a("", "e") + a("", "r")},
    {"own rel and target replaced", "<a href=\"https://a.test\" rel=\"opener\" target=\"_top\">l</a>",
     a(" href=\"/open?u=https%3A%2F%2Fa.test\"", "l")},
    {"area and map keep no links", "<area href=\"javascript:alert(1)\"><map name=\"m\"><area shape=rect href=\"https://a.test\"></map>",
     "<area><map><area></map>"},
    // --- srcset and <base>
    {"srcset and base", "<img srcset=\"https://a.test/x.png 1x\" src=\"https://a.test/y.png\"><base href=\"https://evil.test/\">"
                        "<a href=\"x\">r</a>",
     "<img>" + a("", "r")},
    {"usemap and longdesc", "<img src=\"https://a.test/x.png\" width=\"600\" alt=\"Logo\" usemap=\"#m\" longdesc=\"https://a.test/d\">",
     "<img width=\"600\" alt=\"Logo\">"},
    // --- pictures: data: as the browser trims it (the no-break-space bypass)
    {"no-break space before data: is a relative path",
     "<img src=\"&#xA0;data:image/x/../../open?u=https%3A%2F%2Fe.test\">", "<img>"},
    {"data: image after a space is kept as it came", "<img src=\" data:image/png;base64,AAAA\">",
     "<img src=\" data:image/png;base64,AAAA\">"},
    {"data: image in capitals", "<img src=\"DATA:IMAGE/GIF;base64,R0lG\">", "<img src=\"DATA:IMAGE/GIF;base64,R0lG\">"},
    {"svg data image stays an image", "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">"},
    {"cid and relative pictures", "<img src=\"cid:a@b\"><img src=\"/x.png\"><img src=\"mailto:a@b\">", "<img><img><img>"},
    // --- meta refresh, forms, embedded documents
    {"meta refresh", "<meta http-equiv=\"refresh\" content=\"0;url=https://evil.test\">t", "t"},
    {"form and its controls", "<form action=\"/mail/delete\" method=\"post\"><input name=\"coord\" value=\"70.1.1.1\">"
                              "<button formaction=\"/open\">go</button></form>",
     "go"},
    {"select text stays", "<select><option>one</option></select>", "one"},
    {"iframe, object, embed, link", "<iframe srcdoc=\"<script>alert(1)</script>\">if</iframe><object data=\"x.swf\">"
                                    "<embed src=\"x\"></object><link rel=stylesheet href=\"https://e.test/x.css\">",
     "if"},
    {"media elements", "<video><source onerror=\"alert(1)\"></video><audio src=x onerror=alert(1)>", ""},
    // --- event handlers in every casing
    {"handlers in any case", "<div OnClick=\"x()\" onMouseOver=\"y()\" ONLOAD=\"z()\" onfocus=\"w()\">d</div>", "<div>d</div>"},
    {"details ontoggle", "<details open ontoggle=\"alert(1)\"><summary>s</summary>d</details><input autofocus onfocus=\"alert(1)\">",
     "<details><summary>s</summary>d</details>"},
    {"frameset onload", "<p>x<frameset onload=alert(1)>", "<p>x</p>"},
    // --- DOM clobbering: id and name never survive
    {"id and name", "<div class=\"c\" id=\"location\" name=\"document\">d</div>", "<div>d</div>"},
    {"form named location", "<form name=\"location\"><img name=\"cookie\" src=\"data:image/png;base64,AA\">"
                            "<a id=\"x\" name=\"y\" href=\"https://a.test\">l</a></form>",
     "<img src=\"data:image/png;base64,AA\">" + a(" href=\"/open?u=https%3A%2F%2Fa.test\"", "l")},
    // --- style attributes (the image-set bypass)
    {"image-set in style", "<div style=\"background:image-set(&quot;/open?u=x&quot; 1x)\">i</div>", "<div>i</div>"},
    {"escape in style", "<div style=\"background:\\75 rl(/open?u=x)\">e</div>", "<div>e</div>"},
    {"fixed overlay", "<p style=\"color:red;position:fixed;top:0;z-index:99\">p</p>", "<p style=\"color:red\">p</p>"},
    {"behavior and case", "<p style=\"behavior:url(x.htc);color:red\">b</p><p STYLE=\"COLOR:RED\">c</p>",
     "<p style=\"color:red\">b</p><p style=\"color:RED\">c</p>"},
    // --- ordinary newsletter markup keeps its shape
    {"table attributes", "<table bgcolor=\"#fff\" cellpadding=\"2\" class=\"t\"><tr><td valign=\"top\" id=\"c\">t</td></tr></table>",
     "<table bgcolor=\"#fff\" cellpadding=\"2\"><tbody><tr><td valign=\"top\">t</td></tr></tbody></table>"},
    {"table cells", "<table><script>x</script><tr><th scope=col colspan=2 headers=h>h</th><td>1<td>2</table>",
     "<table><tbody><tr><th scope=\"col\" colspan=\"2\" headers=\"h\">h</th><td>1</td><td>2</td></tr></tbody></table>"},
    {"per-element attributes", "<ol start=\"3\" reversed><li value=2>i</li></ol><bdo dir=\"rtl\">r</bdo>"
                               "<q cite=\"https://a.test\">q</q><hr size=2 noshade>",
     "<ol start=\"3\"><li>i</li></ol><bdo dir=\"rtl\">r</bdo><q cite=\"https://a.test\">q</q><hr size=\"2\">"},
    {"text only", "plain & simple", "plain &amp; simple"},
    {"empty", "", ""},
};

// Each row goes through sanitize, which always holds pictures back, so a web picture shows up as
// an img without its src. Attribute values are decoded by the parser before they are filtered and
// encoded again afterwards: in the /open row, "&amp;" in the input is read as "&" and comes out as
// "%26". Elements that are unwrapped leave their children in place, which is why a form yields
// just the text of its button. Kept attributes appear in the order of the input.
TEST(Sanitize, Corpus) {
  // EXPECT rather than ASSERT, so one failing row does not hide the ones after it.
  for (const auto& c : kCorpus) EXPECT_EQ(htmlview::sanitize(c.in), c.out) << c.name << "\n  in: " << c.in;
}

// The same three pictures in both modes: a plain web address, one with a leading space, and a
// data: image. Only the web addresses may differ between the two results.
TEST(Sanitize, RemotePicturesOnlyWhenAsked) {
  const std::string in =
      "<img src=\"https://a.test/x.png\" alt=\"x\"><img src=\" http://b.test/y.gif\"><img src=\"data:image/png;base64,AA\">";
  // Holding back removes the src alone; the img and its alt stay. The second address counts as a
  // web address although it starts with a space, because the check trims the value first.
  auto held = htmlview::clean(in, htmlview::Images::hold);
  EXPECT_EQ(held.html, "<img alt=\"x\"><img><img src=\"data:image/png;base64,AA\">");
  // One for each web picture; the data: image is kept and so not counted.
  EXPECT_EQ(held.held, 2u);
  // Loading sends web pictures through /mail/img with the address encoded as it was written, so
  // the leading space of the second one appears as "%20". The data: image is not rerouted.
  auto loaded = htmlview::clean(in, htmlview::Images::load);
  EXPECT_EQ(loaded.html,
            "<img src=\"/mail/img?u=https%3A%2F%2Fa.test%2Fx.png\" alt=\"x\">"
            "<img src=\"/mail/img?u=%20http%3A%2F%2Fb.test%2Fy.gif\"><img src=\"data:image/png;base64,AA\">");
  // The count rises only in hold mode, when a web address is withheld.
  EXPECT_EQ(loaded.held, 0u);
  // A picture that is not a web address is not counted as held back.
  EXPECT_EQ(htmlview::clean("<img src=\"cid:x\"><img src=\"/mail/img?u=x\">", htmlview::Images::hold).held, 0u);
}

// Nesting deeper than a browser builds is cut at the bound: the parser's
// cost grows with depth, and a 250 KB message must not take seconds.
TEST(Sanitize, DeepNestingIsBoundedAndBalanced) {
  std::string in;
  // Each round opens two elements and adds 23 bytes, so the input nests 60000 deep in about 690
  // KB.
  const int pairs = 30000;
  // The quoted title contains a ">", which does not end the tag. It must come through whole and be
  // escaped on the way out.
  for (int i = 0; i < pairs; ++i) in += "<div><span title='a>b'>";
  in += "x<script>alert(1)</script>";
  std::string out = htmlview::sanitize(in);
  std::string want;
  // 256 pairs are 512 nested elements, the depth at which the cut is expected. Changing the bound
  // means changing both loops here.
  for (int i = 0; i < 256; ++i) want += "<div><span title=\"a&gt;b\">";
  // The text placed after the deepest tags survives the cut and lands in the innermost kept
  // element, while the script and its content leave no trace.
  want += "x";
  // The input closes nothing, so all these end tags come from the tree: walk writes one for each
  // start tag it wrote, innermost first.
  for (int i = 0; i < 256; ++i) want += "</span></div>";
  EXPECT_EQ(out, want);
}

// Guards against a bound that counts start tags instead of open elements. The list alone has 12000
// start tags, far past the 512 levels that the deep test allows, yet its real depth stays at a
// handful.
TEST(Sanitize, ShallowMessagesAreNotCut) {
  // Thousands of unclosed paragraphs, list items and cells nest nothing.
  std::string in = "<ul>";
  // Each new list item implicitly closes the one before it along with its paragraph, and br and
  // img never hold children, so every round starts again at the same depth.
  for (int i = 0; i < 3000; ++i) in += "<li><p>t<br><img src=\"data:image/png,x\">";
  in += "</ul><table>";
  // A new row likewise closes the open cell and row.
  for (int i = 0; i < 1000; ++i) in += "<tr><td>c";
  in += "</table><b>end</b>";
  std::string out = htmlview::sanitize(in);
  // The last element of the message comes after all the unclosed ones, so it would be missing or
  // stripped of its tags if the depth were overcounted.
  EXPECT_NE(out.find("<b>end</b>"), std::string::npos);
  std::size_t items = 0;
  // Counts the items. The step moves one character past the start of the last hit, so the next
  // search cannot find the same tag again.
  for (std::size_t at = 0; (at = out.find("<li>", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 3000u);
}

// 0xFF can never occur in UTF-8, and 0xC3 starts a two-byte sequence that "(" cannot finish. Each
// bad byte becomes one U+FFFD, written EF BF BD, and the "(" after them is not swallowed. The
// output is therefore valid UTF-8 even when the message is not.
TEST(Sanitize, BytesThatAreNotUtf8) {
  std::string out = htmlview::sanitize(std::string("<p>a\xFF\xC3(b</p>"));
  EXPECT_EQ(out, "<p>a\xEF\xBF\xBD\xEF\xBF\xBD(b</p>");
}

}  // namespace
