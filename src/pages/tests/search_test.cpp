// The search page's selection and its hit markup.
#include <gtest/gtest.h>

#include "fixture.h"
#include "pages/publish.h"
#include "pages/search.h"
#include "pages/state.h"

namespace {

using nlohmann::json;

// Builds a hit with its own and rated marks left at their defaults; tests that need them set them
// afterwards.
pages::Hit hit(const std::string& sha, const std::string& coord, const std::string& host, std::uint64_t ts,
               const std::string& title = "t", const std::string& summary = "s") {
  pages::Hit h;
  h.sha256 = sha;
  h.coord = coord;
  h.host = host;
  h.ts = ts;
  h.title = title;
  h.summary = summary;
  return h;
}

// Writes the hits as coord/host, each followed by a blank, so the expected strings end in one too.
std::string order(const std::vector<pages::Hit>& hs) {
  std::string s;
  for (const auto& h : hs) s += h.coord + "/" + h.host + " ";
  return s;
}

TEST(SelectHits, DedupSortAndFilter) {
  struct Case {
    std::vector<pages::Hit> hits;
    std::string field, q, want;
  };
  // In the first case the two hits with sha "a" have times 5 and 9. The earlier entry is kept with
  // its 5, so it sorts behind "b" at 9, and time 0 comes last. In the last case "Title" is not
  // taken as the title field: the summary is searched instead, so hit 2 matches and hit 1, with
  // garden in its title, does not.
  const std::vector<Case> cases = {
      // first copy wins (own listings come first), then newest first, stable
      {{hit("a", "1", "own", 5), hit("a", "1", "relay", 9), hit("b", "2", "x", 9), hit("c", "3", "y", 0)},
       "summary", "", "2/x 1/own 3/y "},
      // no sha256: coord|host is the key
      {{hit("", "7.1.1.2", "h", 1), hit("", "7.1.1.2", "h", 2), hit("", "7.1.1.2", "k", 3)}, "summary", "",
       "7.1.1.2/k 7.1.1.2/h "},
      // Unicode lower-casing on both sides; the field picks the text
      {{hit("a", "1", "h", 1, "Der GROẞE Garten"), hit("b", "2", "h", 2, "x")}, "title", "große", "1/h "},
      {{hit("a", "1", "ÉLISE", 1), hit("b", "2", "bob", 2)}, "host", "élise", "1/ÉLISE "},
      {{hit("a", "1", "h", 1, "garden", "other"), hit("b", "2", "h", 2, "x", "my GARDEN")}, "Title", "garden",
       "2/h "},
  };
  for (const Case& c : cases) EXPECT_EQ(order(pages::select_hits(c.hits, c.field, c.q)), c.want) << c.q;
}

TEST(ReadHit, ToleratesMissingAndMistypedFields) {
  // A coord that is not a string reads as empty and a negative time as 0. The presence of a rating
  // object marks the hit as rated, and its integer average is read as a double.
  auto h = pages::read_hit(json::parse(R"({"coord":5,"ts":-1,"rating":{"avg":4,"count":2}})"), false);
  EXPECT_EQ(h.coord, "");
  EXPECT_EQ(h.ts, 0u);
  EXPECT_TRUE(h.rated);
  EXPECT_EQ(h.avg, 4.0);
  EXPECT_EQ(h.count, 2u);
}

TEST(HitHtml, OnlyOwnListingsLinkAndTheShaStaysOneString) {
  pages::Hit own = hit("ab12", "7.1.1.2", "alice", 1, "<t>");
  own.own = true;
  std::string a = pages::hit_html(own, "dotunk");
  EXPECT_NE(a.find("<a href=\"/page?coord=7.1.1.2\">&lt;t&gt;</a>"), std::string::npos) << a;

  // This value tries to end the quoted script argument and add a call of its own.
  pages::Hit foreign = hit("x');alert(1);//\"", "7.1.1.2", "mallory", 1);
  foreign.rated = true;
  foreign.avg = 4.25;
  foreign.count = 3;
  std::string b = pages::hit_html(foreign, "doton");
  EXPECT_EQ(b.find("/page?coord="), std::string::npos) << b;
  // 4.25 is exact in binary, so rounding to one decimal meets a tie and goes to the even digit,
  // 4.2.
  EXPECT_NE(b.find("4.2 \xE2\x98\x85 (3)"), std::string::npos) << b;
  // The punctuation must appear as \x27 and the like inside the script string. HTML entities would
  // not do, because a browser decodes an attribute before it runs the script in it.
  EXPECT_NE(b.find("rate('x\\x27\\x29\\x3balert\\x281\\x29\\x3b\\x2f\\x2f\\x22',1)"), std::string::npos) << b;
  EXPECT_EQ(b.find("');alert"), std::string::npos);

}

// What the stars say: a rating only when the relay reports one with votes;
// an unrated page says so and shows no filled star at all, and the five
// rate controls are empty stars in every case.
TEST(HitHtml, OnlyARatedPageShowsFilledStars) {
  // The two stars share their first two UTF-8 bytes and differ in the third, so a search for one
  // does not count the other.
  const std::string filled = "\xE2\x98\x85", empty = "\xE2\x98\x86";
  struct Case {
    bool rated;
    std::uint64_t count;
    double avg;
    std::string shown;  // the starshow text
  };
  // An average without votes, as in the 4.5 with count 0, must not be shown.
  const Case cases[] = {
      {false, 0, 0, "not rated yet"},
      {true, 0, 0, "not rated yet"},
      {true, 0, 4.5, "not rated yet"},
      {true, 2, 4.5, "4.5 " + filled + " (2)"},
      {true, 1, 1, "1.0 " + filled + " (1)"},
  };
  for (const Case& c : cases) {
    pages::Hit h = hit("cd", "1", "h", 1);
    h.rated = c.rated;
    h.count = c.count;
    h.avg = c.avg;
    std::string li = pages::hit_html(h, "dotoff");
    EXPECT_NE(li.find("<span class=\"starshow\">" + c.shown + "</span>"), std::string::npos) << li;
    // The one filled star is the score's own.
    std::size_t n_filled = 0;
    // Counts the occurrences over the whole item, so a filled star in the rate controls would be
    // noticed too.
    for (std::size_t at = li.find(filled); at != std::string::npos; at = li.find(filled, at + 1)) ++n_filled;
    EXPECT_EQ(n_filled, c.count > 0 ? 1u : 0u) << li;
    // Each control must pass its own number to rate, from 1 to 5.
    for (int n = 1; n <= 5; ++n) {
      EXPECT_NE(li.find("title=\"rate " + std::to_string(n) + " of 5\""), std::string::npos) << li;
      EXPECT_NE(li.find("rate('cd'," + std::to_string(n) + ");return false;\">" + empty + "</a>"), std::string::npos)
          << li;
    }
  }
}

// Only the first page's summary contains the query, and in another case, so one result is
// expected.
TEST(RenderSearch, OwnListingsWithTheMailSeamAndScope) {
  ptest::Fixture f;
  ASSERT_TRUE(pages::publish_page(*f.app, "Garden <notes>", "<p>x</p>", "my garden", true).ok());
  ASSERT_TRUE(pages::publish_page(*f.app, "Other", "<p>y</p>", "kitchen", true).ok());
  pages::find(*f.app)->set_mail_search_panel(
      [](shell::App&, const std::string& q) { return "<div id=mailpanel>" + q + "</div>"; });
  std::string p = pages::render_search(*f.app, "summary", "GARDEN");
  EXPECT_NE(p.find("<div id=mailpanel>GARDEN</div><div class=\"panel results\">"), std::string::npos);
  EXPECT_NE(p.find("Garden &lt;notes&gt;</a> <span class=\"by\"><span class=\"dot dotunk\"></span>by alice"),
            std::string::npos)
      << p;
  // The brackets tie the search to a title shown as element text.
  EXPECT_EQ(p.find(">Other<"), std::string::npos);
  EXPECT_NE(p.find("1 listed page matched \xE2\x80\x94 this app's own listed pages only"), std::string::npos);
  EXPECT_NE(p.find("<option value=\"summary\" selected>summaries</option>"), std::string::npos);
}

}  // namespace
