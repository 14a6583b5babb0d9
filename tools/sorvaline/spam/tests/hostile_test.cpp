// Hang guards: every scan over message text must be linear in its length.
// Each case is 512 KiB of a shape that makes a naive scanner quadratic; the
// bound is deliberately generous (a correct scan takes milliseconds).
#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "sorvaline/spam/model.h"
#include "sorvaline/spam/scan.h"
#include "sorvaline/spam/sender.h"

namespace sorvaline::spam {
namespace {

constexpr std::size_t kSize = 512 * 1024;

std::string repeat(std::string_view unit, std::size_t size = kSize) {
  std::string out;
  out.reserve(size + unit.size());
  while (out.size() < size) out += unit;
  return out;
}

std::string numbered(std::string_view before, std::string_view after) {
  std::string out;
  for (std::size_t i = 0; out.size() < kSize; ++i) out += std::string(before) + std::to_string(i) + std::string(after);
  return out;
}

// A quadratic path on these inputs runs for hours and ends in the test's
// CTest time-out; the printed times are for a look, not asserted, since a
// loaded machine makes any wall-clock bound flaky (bench_spam measures them).
TEST(Hostile, LongInputsAreScoredInBoundedTime) {
  Model model;
  model.min = 0;
  model.tokens["aa"] = {3, 1};
  const std::string huge_word = std::string(400 * 1024, 'w') + ".example";
  const struct Case {
    const char* name;
    std::string html;
  } cases[] = {
      {"run of <", repeat("<")},
      {"unclosed anchors", repeat("<a ")},
      {"anchors without closing tags", repeat("<a href=x.example>")},
      {"anchors with quotes and no >", repeat("<a href=\"'\"")},
      {"one long attribute value", "<a href=\"" + repeat("a") + "\">x.y</a>"},
      {"anchors sharing one huge dotted word", numbered("<a href=h", ">") + huge_word},
      {"anchor texts of separators", repeat("<a href=h.example>/ \"/ \"")},
      {"http without links", repeat("http")},
      {"bare schemes", repeat("http://")},
      {"many distinct raw IP links", numbered("http://10.0.0.", "/ ")},
      {"one endless link", "https://" + repeat("u:p@")},
      {"run of letters", repeat("a")},
      {"run of wide letters", repeat("\u4e2d")},
      {"closing tags only", repeat("</a>")},
      {"anchor then endless dots", "<a href=h.example>" + repeat(".")},
      {"punctuation between anchors", repeat("<a href=q.example>\"\"\"\"--..")},
      {"anchors over punctuation only", repeat("<a href=h.example>!!!!")},
      {"anchors over inner tags only", repeat("<a href=h.example><b></b>")},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Header> headers = {{"from", c.html}, {"reply-to", c.html}, {"authentication-results", c.html},
                                         {"x-ms-exchange-organization-scl", c.html}, {"received-spf", c.html}};
    const std::vector<std::string> names = {c.html};
    const std::vector<AttachmentFact> facts = {{c.html, "pe"}};
    const auto found = scan(c.html, c.html, headers, c.html, c.html, names, facts);
    (void)classify(model, c.html, c.html);
    (void)header_verdict(headers);
    (void)auth_pass(headers);
    (void)sender_addr(c.html);
    (void)sender_match(c.html, c.html);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::size_t detail_bytes = 0;
    for (const auto& f : found) detail_bytes += f.detail.size();
    std::printf("%-40s %8.3f s, %zu findings, %zu detail bytes\n", c.name, secs, found.size(), detail_bytes);
    // Findings quote parts of the input, never the input over and over.
    EXPECT_LT(detail_bytes, 64 * c.html.size()) << c.name;
  }
}

TEST(Hostile, LongShownWordIsCutInTheSentence) {
  const std::string word = std::string(1000, 'w') + ".example";
  const auto found = scan_links("", "<a href=https://other.example>" + word + "</a>");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, "link text mismatch");
  EXPECT_EQ(found[0].detail, "the link shows " + std::string(253, 'w') + "\u2026 but goes to other.example");
}

}  // namespace
}  // namespace sorvaline::spam
