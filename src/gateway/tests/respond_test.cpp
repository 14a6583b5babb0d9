/*
 * Checks the page-writing helpers on plain strings, with no server running. The injection tests
 * feed pages through inject_page_scripts and compare the output with the exact bytes of ring_block
 * and unread_poll_block, so a change in block order or placement shows up. The poll test reads the
 * script's source text rather than running it. The last test looks for escaped text in the refusal
 * and error pages.
 */
#include "gateway/frame.h"
#include "gateway/respond.h"

#include <gtest/gtest.h>

namespace gateway {
namespace {

std::size_t count(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  // Stepping by one instead of by the needle's length counts overlapping matches too: "aa" is
  // found twice in "aaa".
  for (std::size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

TEST(Inject, OnceBeforeTheLastBodyEnd) {
  // Two closing body tags, so that inserting at the first one would leave "b" after the scripts
  // and fail the prefix check below.
  std::string page = "<title>x — TOVU Zedazur</title><body>a</body>b</body></html>";
  std::string out = inject_page_scripts(page);
  EXPECT_EQ(count(out, "id=\"tovu-ring-style\""), 1u);
  EXPECT_EQ(count(out, "id=\"tovu-ring-poll\""), 1u);
  EXPECT_EQ(count(out, "id=\"tovu-unread-poll\""), 1u);
  // Ring block, then unread poll, then the last </body>.
  std::size_t ring = out.find(ring_block()), unread = out.find(unread_poll_block());
  ASSERT_NE(ring, std::string::npos);
  EXPECT_EQ(unread, ring + ring_block().size());
  EXPECT_EQ(out.substr(unread + unread_poll_block().size()), "</body></html>");
  EXPECT_EQ(out.substr(0, out.find(ring_block())), "<title>x — TOVU Zedazur</title><body>a</body>b");
  // Served again: nothing added.
  EXPECT_EQ(inject_page_scripts(out), out);
}

TEST(Inject, AppendsWithoutBodyEndAndSkipsForeignPages) {
  std::string out = inject_page_scripts("TOVU Zedazur page");
  EXPECT_EQ(out, "TOVU Zedazur page" + ring_block() + unread_poll_block());
  // This page has a closing body tag but lacks the "TOVU Zedazur" text the other inputs carry, and
  // it must come back byte for byte.
  EXPECT_EQ(inject_page_scripts("<body>someone else's page</body>"), "<body>someone else's page</body>");
}

TEST(UnreadPoll, SkipsBusyAnswersAndKeepsItsTimings) {
  const std::string& s = unread_poll_block();
  // A busy store is no count of 0: the poll returns before touching the
  // title, the badge or the last count.
  std::size_t busy = s.find("if(j&&j.busy){return;}");
  ASSERT_NE(busy, std::string::npos);
  EXPECT_LT(busy, s.find("last=n;"));
  EXPECT_LT(busy, s.find("/badge?n="));
  EXPECT_NE(s.find("setTimeout(function(){poll();setInterval(poll,60000);},2500)"), std::string::npos);
  EXPECT_NE(s.find("encodeURIComponent('New mail')"), std::string::npos);
  EXPECT_NE(ring_block().find("setInterval(tick,1500)"), std::string::npos);
}

TEST(Refused, PageEscapesTheMessageAndLeadsOn) {
  std::string p = refused_page(400, "bad <input> & \"more\"");
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(p.rfind(plain_head("refused"), 0), 0u);
  EXPECT_NE(p.find("<h2 class=\"refused\">refused (400)</h2><p>bad &lt;input&gt; &amp; &quot;more&quot;</p>"),
            std::string::npos);
  EXPECT_NE(p.find(">back</a>"), std::string::npos);
  EXPECT_NE(p.find("<nav><a href=\"/mail\">mail</a>"), std::string::npos);
  std::string e = error_page("7.1.2.3", "no <attestation>");
  EXPECT_NE(e.find("<h2 class=\"refused\">refused</h2><p>page <code>7.1.2.3</code>: no &lt;attestation&gt;</p>"),
            std::string::npos);
}

}  // namespace
}  // namespace gateway
