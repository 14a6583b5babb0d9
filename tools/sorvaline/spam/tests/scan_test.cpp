/*
 * Checks the message scanner in three ways: whole results against a JSON fixture file,
 * hand-written tables for single functions, and a comparison with slow reference versions of the
 * same rules. The tables pin down URL collection, host extraction, link findings and HTML rules
 * one edge at a time. The reference versions then run beside the real scanners over random glued
 * texts and a message corpus, where both must agree exactly. The tests share no mutable state, but
 * the fixture paths are relative, so they depend on the working directory.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sorvaline/spam/scan.h"

namespace sorvaline::spam {
namespace {

using nlohmann::json;

// A file that can't be opened leaves the stream empty, and json::parse throws on an empty string.
// A wrong working directory therefore fails the test instead of passing with no cases.
json load_cases() {
  std::ifstream in("tests/testdata/scan_cases.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

// Writes one line per finding in list order, so a comparison of two results also catches a wrong
// order or a duplicate, and a failure prints both lists readably.
std::string show(const std::vector<Finding>& list) {
  std::string out;
  for (const auto& f : list) out += f.kind + " | " + f.detail + " | " + std::to_string(f.weight) + "\n";
  return out;
}

// Every finding kind, ordering and de-duplication, from small fixture
// messages with the whole expected result of scan.
TEST(Scan, FixtureMessages) {
  const json cases = load_cases();
  ASSERT_TRUE(cases.is_array());
  // Guards against a fixture file that parses but has lost most of its cases, since the loop below
  // would pass on an empty array.
  ASSERT_GT(cases.size(), 30u);
  for (const auto& c : cases) {
    std::vector<Header> headers;
    // Message fields are optional and fall back to empty values, so a fixture names just what it
    // exercises. Headers are [name, value] pairs, while facts are objects with named keys.
    for (const auto& h : c.value("headers", json::array())) headers.emplace_back(h[0], h[1]);
    std::vector<std::string> names = c.value("attachments", std::vector<std::string>{});
    std::vector<AttachmentFact> facts;
    for (const auto& f : c.value("facts", json::array())) facts.push_back({f["name"], f["magic"]});
    std::vector<Finding> want;
    // Each expected finding is a [kind, detail, weight] triple, listed in the order scan must
    // return it. The "want" key has no default, so a case expecting nothing still needs an empty
    // array.
    for (const auto& w : c["want"]) want.push_back(finding(w[0].get<std::string>(), w[1].get<std::string>(), w[2]));

    const auto got = scan(c.value("subject", ""), c.value("from", ""), headers, c.value("text", ""),
                          c.value("html", ""), names, facts);
    EXPECT_EQ(show(got), show(want)) << c["name"];
  }
}

TEST(Scan, CollectUrls) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"Read https://ex.org/a.", {"https://ex.org/a"}},
      {"HTTP://EX.ORG/Up and httpx://no http:/no", {"HTTP://EX.ORG/Up"}},
      {"(see http://ex.org/p) and [http://a.b/c]", {"http://ex.org/p", "http://a.b/c"}},
      {"<a href=\"https://x.y/z?q=1\">https://x.y/z?q=1</a>", {"https://x.y/z?q=1", "https://x.y/z?q=1"}},
      {"end http://a.b/c?!;:, next\thttps://d.e", {"http://a.b/c", "https://d.e"}},
      {"httphttp://a.b", {"http://a.b"}},
      {"http://", {"http://"}},
  };
  for (const auto& c : cases) EXPECT_EQ(collect_urls(c.text), c.want) << c.text;
}

TEST(Scan, HostOf) {
  struct Case {
    const char* link;
    std::optional<std::string> want;
  } cases[] = {
      {"https://Ex.ORG:8443/path", "ex.org"},
      {"http://user:pw@Bank.example/x", "bank.example"},
      {"http://a@b@c.example?x", "c.example"},
      {"Example.COM:25", "example.com"},
      {"https://ex.org#frag", "ex.org"},
      {"http://", std::nullopt},
      {"/relative/path", std::nullopt},
      {"http://:80/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.link), c.want) << c.link;
}

TEST(Scan, ShortenerListHoldsTenWholeHosts) {
  const auto hosts = shortener_hosts();
  ASSERT_EQ(hosts.size(), 10u);
  for (auto h : hosts) {
    const std::string link = "https://" + std::string(h) + "/x";
    const auto found = scan_links(link, "");
    // Stops before found[0] is read if the list is empty, and also proves that one link yields one
    // finding.
    ASSERT_EQ(found.size(), 1u) << h;
    EXPECT_EQ(found[0].kind, "shortened link");
    // The rule compares whole hosts: a subdomain is not a shortener.
    EXPECT_TRUE(scan_links("https://www." + std::string(h) + "/x", "").empty()) << h;
  }
}

TEST(Scan, AnchorTextRunsToTheEndWithoutClosingTag) {
  // Unclosed anchors each see the rest of the page as their text.
  const auto links = scan_links("", "<a href=\"https://one.example\">go <a href=\"https://two.example\">bank.example");
  ASSERT_EQ(links.size(), 2u);
  // The first anchor's text holds the second anchor's tag, which is markup
  // and not part of what the reader sees.
  EXPECT_EQ(links[0].detail, "the link shows bank.example but goes to one.example");
  // The second anchor's own text is just "bank.example", so the same shown host is reported again
  // with the other target, in page order.
  EXPECT_EQ(links[1].detail, "the link shows bank.example but goes to two.example");
}

// A word needs a character before its dot: ".hidden.example" is skipped, but "last." counts. A
// slash splits words, so "see/site.example/page" shows site.example. Tags vanish without leaving a
// gap, which joins "<b>www</b>.bank.example" into one word, and dots inside a tag's attributes
// don't count. Text after the closing tag is ignored even when it continues the word, so
// "site.ex</a>ample" shows site.ex.
TEST(Scan, AnchorShownWordIsTheFirstDottedWord) {
  struct Case {
    const char* html;
    const char* want;  // "" for no finding
  } cases[] = {
      {"<a href=https://x.example>.hidden.example real.example</a>", "the link shows real.example but goes to x.example"},
      {"<a href=https://x.example>see/site.example/page</a>", "the link shows site.example but goes to x.example"},
      {"<a href=https://x.example>no dots here</a>", ""},
      {"<a href=https://x.example>word1 word2 last.</a>", "the link shows last. but goes to x.example"},
      {"<a href=https://x.example>last.e</a>", "the link shows last.e but goes to x.example"},
      {"<a href=https://x.example>click</a> other.example", ""},
      {"<a href=https://x.example><span class=\"a.b\">click</span></a>", ""},
      {"<a href=https://x.example><b>www</b>.bank.example</a>", "the link shows www.bank.example but goes to x.example"},
      {"<a href=https://x.example>see <img src=\"logo.png\"> bank.example</a>", "the link shows bank.example but goes to x.example"},
      {"<a href=https://x.example>bank.example <unclosed", "the link shows bank.example but goes to x.example"},
      {"<a href=https://x.example>go site</a>.example", ""},
      {"<a href=https://x.example>go site.ex</a>ample", "the link shows site.ex but goes to x.example"},
      // What comes before the first anchor is no anchor's text.
      {"<p>before bank.example</p> <a href=https://x.example>site.example</a>",
       "the link shows site.example but goes to x.example"},
      {"caf\xc3\xa9 other.example <b>x</b><a href=https://x.example>click</a>", ""},
      {"<p class=\"x <a href=https://x.example>bank.example</a>", "the link shows bank.example but goes to x.example"},
  };
  for (const auto& c : cases) {
    const auto got = scan_links("", c.html);
    std::string details;
    // Other kinds of finding may turn up for the same markup, so only the mismatch details are
    // gathered for the check.
    for (const auto& f : got)
      if (f.kind == "link text mismatch") details += f.detail;
    // The empty expectation needs its own branch because find("") succeeds on every string. It
    // looks for the link's target host, which each mismatch detail would name.
    if (std::string(c.want).empty())
      EXPECT_EQ(details.find("x.example"), std::string::npos) << c.html << " -> " << details;
    else
      EXPECT_NE(details.find(c.want), std::string::npos) << c.html << " -> " << details;
  }
}

}  // namespace
}  // namespace sorvaline::spam

namespace sorvaline::spam {
namespace {

// Drops detail and weight but keeps order and repeats, so the tables below can list kinds alone.
std::vector<std::string> kinds(const std::vector<Finding>& list) {
  std::vector<std::string> out;
  for (const auto& f : list) out.push_back(f.kind);
  return out;
}

// Each HTML rule found in any letter case, at the very start and end of the
// text, next to others or not at all when a text is cut short; the findings
// keep the rules' order whatever order the texts come in.
TEST(Scan, HtmlRulesInAnyCaseAndPlace) {
  // The near misses matter as much as the hits: "onclick" without its equals sign, a data URI for
  // an image and a single-quoted refresh value must give nothing. The last row puts multi-byte
  // characters directly against a tag.
  const struct {
    std::string html;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"<p>plain</p> with o d h j < letters", {}},
      {"<SCRIPT>", {"script in HTML"}},
      {"x<ScRiPt", {"script in HTML"}},
      {"<scrip", {}},
      {"<iframe src=x>", {"hidden frame"}},
      {"<FORM action=y>", {"form in HTML"}},
      {"<a href='JavaScript:go()'>", {"javascript link"}},
      {"<img onerror=x>", {"script handler"}},
      {"<body ONLOAD=x>", {"script handler"}},
      {"<b onclick=", {"script handler"}},
      {"onclick", {}},
      {"src=Data:Text/HTML,x", {"data URI"}},
      {"data:application/pdf", {"data URI"}},
      {"data:image/png", {}},
      {"<meta http-equiv=\"Refresh\" content=0>", {"meta refresh"}},
      {"<meta HTTP-EQUIV=refresh>", {"meta refresh"}},
      {"<meta http-equiv='refresh'>", {}},
      {"http-equiv=refresh <form onload= javascript: <iframe <script data:text/html",
       {"script in HTML", "hidden frame", "form in HTML", "javascript link", "script handler", "data URI",
        "meta refresh"}},
      {"\xC3\xA9<script\xE2\x80\x94", {"script in HTML"}},
  };
  for (const auto& c : cases) EXPECT_EQ(kinds(scan_html(c.html)), c.want) << c.html;
}

}  // namespace
}  // namespace sorvaline::spam

#include <random>

#include "corpus.h"

namespace sorvaline::spam {
namespace {

// The rules as written: over an ASCII-lowered copy, the plain substring
// searches and the plain link walk. The scanners' faster searches must
// give exactly these answers.
std::string lowered(std::string_view s) {
  // Changes only the bytes A to Z, so UTF-8 sequences stay intact and the length is unchanged.
  // plain_urls relies on that to use offsets from the lowered copy in the original text.
  std::string l(s);
  for (char& c : l)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return l;
}

std::vector<std::string> plain_html_kinds(std::string_view html) {
  const std::string l = lowered(html);
  // True as soon as one spelling is present, so a rule adds a single kind however many of its
  // texts match: "onerror= onload=" gives one "script handler".
  auto has = [&](std::initializer_list<const char*> texts) {
    for (const char* t : texts)
      if (l.find(t) != std::string::npos) return true;
    return false;
  };
  // The order of these pushes is the rule order that scan_html is compared against; moving a line
  // breaks the comparison.
  std::vector<std::string> out;
  if (has({"<script"})) out.push_back("script in HTML");
  if (has({"<iframe"})) out.push_back("hidden frame");
  if (has({"<form"})) out.push_back("form in HTML");
  if (has({"javascript:"})) out.push_back("javascript link");
  if (has({"onerror=", "onload=", "onclick="})) out.push_back("script handler");
  if (has({"data:text/html", "data:application/"})) out.push_back("data URI");
  if (has({"http-equiv=\"refresh\"", "http-equiv=refresh"})) out.push_back("meta refresh");
  return out;
}

std::vector<std::string> plain_urls(std::string_view t) {
  const std::string l = lowered(t);
  std::vector<std::string> out;
  std::size_t pos = 0, at;
  while ((at = l.find("http", pos)) != std::string::npos) {
    // compare clamps its length at the end of the string, so a text ending in "http" is simply
    // unequal and doesn't throw.
    if (l.compare(at, 7, "http://") != 0 && l.compare(at, 8, "https://") != 0) {
      pos = at + 4;
      continue;
    }
    std::size_t end = l.find_first_of("\t\n\f\r \"')<>]`", at);
    if (end == std::string::npos) end = l.size();
    // Cut from the original text to keep its letter case. The trimming that follows stops at the
    // latest at the slashes of the scheme, so the link can't become empty.
    std::string link(t.substr(at, end - at));
    while (!link.empty() && std::string_view(".,!:;?").find(link.back()) != std::string_view::npos) link.pop_back();
    out.push_back(link);
    pos = end;
  }
  return out;
}

// Texts glued from pieces of the rules' texts, cut short, in other cases and
// next to each other, so that every match sits at the start, the end and
// across the places a faster search could get wrong.
std::vector<std::string> glued_texts() {
  const char* pieces[] = {"<",       "<SCRIPT",  "<scrip",   "<iframe", "<Form",       "javascript", ":",
                          "JavaScript:", "on",   "onerror",  "onLoad=", "onclick",     "=",          "data",
                          "data:",   "Data:Text/HTML", "text/html", "application/", "http-equiv", "HTTP-EQUIV=",
                          "\"refresh\"", "refresh", "\"",  "http",    "HTTPS",       "https://",   "http://x.y",
                          "s://",    "//",       "/",        " ",       ".",           "?",          ")",
                          "x.example", "\xC3\xA9", "a",      "ttp",     "h",           "\n",         "`"};
  // The fixed seed repeats the same texts on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng(17);
  // Both bounds are inclusive, hence the minus one. A count of 0 is allowed and puts empty texts
  // in the mix.
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), count(0, 12);
  std::vector<std::string> out;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (std::size_t n = count(rng); n > 0; --n) s += pieces[pick(rng)];
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Scan, FastSearchesGiveThePlainRulesAnswers) {
  std::vector<std::string> texts = glued_texts();
  for (const auto& m : corpus::read("tests/testdata/corpus.jsonl")) {
    // Body text and HTML go into the same list, since both scanners must handle either sort of
    // input.
    texts.push_back(m.text);
    texts.push_back(m.html);
  }
  for (const auto& t : texts) {
    // ASSERT ends the test at the first disagreement and prints the offending text, rather than
    // flooding the log with thousands of failures.
    ASSERT_EQ(kinds(scan_html(t)), plain_html_kinds(t)) << t;
    ASSERT_EQ(collect_urls(t), plain_urls(t)) << t;
  }
}

}  // namespace
}  // namespace sorvaline::spam
