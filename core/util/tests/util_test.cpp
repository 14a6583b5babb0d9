#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/unicode_lower.h"
#include "core/util.h"
#include "testsupport/cores.h"

TEST(HtmlEscape, Table) {
  using namespace std::string_literals;
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"a&b<\"c'>", "a&amp;b&lt;&quot;c&#39;&gt;"},
      {"plain text 123", "plain text 123"},
      {"grüße — ünïcode ✓", "grüße — ünïcode ✓"},
      {"", ""},
      {"&amp;", "&amp;amp;"},
      // Tab, line feed and carriage return stay; every other C0 control,
      // NUL first, becomes U+FFFD and the text after it is kept.
      {"a\tb\nc\rd", "a\tb\nc\rd"},
      {"a\0b"s, "a" + fffd + "b"},
      {"\x1b[31mred<", fffd + "[31mred&lt;"},
      {"\x01\x1f", fffd + fffd},
      // Bytes that are no UTF-8: each maximal bad part is one U+FFFD.
      {"a\xFF" "b", "a" + fffd + "b"},
      {"\xC0\xAF<", fffd + fffd + "&lt;"},         // overlong "/"
      {"\xED\xA0\x80x", fffd + fffd + fffd + "x"},  // a surrogate
      {"end\xE2\x82", "end" + fffd},                // cut at the end
      {"\x7f", "\x7f"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(core::html_escape(c.in), c.out) << c.in;
    // Appended into a page, after what it holds already.
    std::string page = "<p>";
    core::append_html_escaped(page, c.in);
    EXPECT_EQ(page, "<p>" + c.out) << c.in;
  }
}

// Room asked for a large page keeps what it holds and gives what was asked.
TEST(ReservePage, KeepsTheTextAndGivesTheRoom) {
  for (std::size_t bytes : {std::size_t(0), std::size_t(100), std::size_t(5) << 20, std::size_t(33) << 20}) {
    std::string page = "<!doctype html>";
    core::reserve_page(page, bytes);
    EXPECT_GE(page.capacity(), bytes);
    EXPECT_EQ(page, "<!doctype html>");
    page.append(bytes, 'x');
    EXPECT_EQ(page.size(), 15 + bytes);
  }
}


// The system's write covers exactly the bytes asked for, in pieces of a
// MiB and the rest: every one zero, none before or after touched.
TEST(ReadyForSending, ZeroesExactlyTheBytesAsked) {
  constexpr std::size_t kMiB = std::size_t(1) << 20;
  for (std::size_t bytes : {std::size_t(0), std::size_t(1), std::size_t(4095), kMiB, 3 * kMiB + 5}) {
    std::string room(bytes + 2, 'x');
    EXPECT_TRUE(core::ready_for_sending(room.data() + 1, bytes)) << bytes;
    EXPECT_EQ(room.front(), 'x') << bytes;
    EXPECT_EQ(room.back(), 'x') << bytes;
    EXPECT_EQ(room.find_first_not_of('\0', 1), bytes + 1) << bytes;
  }
}
TEST(PctEncode, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a b/\xC3\xBC", "a%20b%2F%C3%BC"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"+%&=?#", "%2B%25%26%3D%3F%23"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(core::pct_encode(c.in), c.out) << c.in;
}

TEST(ParseCoord, Accepted) {
  struct Case {
    const char* in;
    tovucoords::Czyx at;
  };
  const Case cases[] = {
      {"70.0.0.3", {70, 0, 0, 3}},
      {"+1.2.3.4", {1, 2, 3, 4}},
      {"007.1.1.1", {7, 1, 1, 1}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"0000000000001.2.3.4", {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    auto r = core::parse_coord(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.at) << c.in;
    EXPECT_EQ(core::coord_str(*r), core::coord_str(c.at));
  }
}

TEST(ParseCoord, Refused) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {"1.2.3", "\"1.2.3\" is not c.z.y.x"},
      {"1.2.3.4.", "\"1.2.3.4.\" is not c.z.y.x"},
      {"", "\"\" is not c.z.y.x"},
      {"1.2.3.256", "\"1.2.3.256\": \"256\" is not 0..=255"},
      {"1.2.3.-1", "\"1.2.3.-1\": \"-1\" is not 0..=255"},
      {"1..3.4", "\"1..3.4\": \"\" is not 0..=255"},
      {"1.2. 3.4", "\"1.2. 3.4\": \" 3\" is not 0..=255"},
      {"1.2.3.4 ", "\"1.2.3.4 \": \"4 \" is not 0..=255"},
      {"1.+.3.4", "\"1.+.3.4\": \"+\" is not 0..=255"},
      {"a\"b.2.3.4", "\"a\\\"b.2.3.4\": \"a\\\"b\" is not 0..=255"},
      {"1\\.2.3.4", "\"1\\\\.2.3.4\": \"1\\\\\" is not 0..=255"},
      {"1\n.2.3.4", "\"1\\n.2.3.4\": \"1\\n\" is not 0..=255"},
  };
  for (const auto& c : cases) {
    auto r = core::parse_coord(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(RandomBytes, FreshBytesAndFailureWhenDeviceUnreadable) {
  auto a = core::random_bytes(32);
  auto b = core::random_bytes(32);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(core::random_bytes(0).ok());

  core::set_random_device("/nonexistent/random-device");
  auto missing = core::random_bytes(16);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  core::set_random_device("/dev/null");  // opens, delivers nothing
  auto empty = core::random_bytes(16);
  EXPECT_FALSE(empty.ok());
  core::set_random_device("");
  EXPECT_TRUE(core::random_bytes(8).ok());
}

// The count follows the thread's affinity (a pool sized by the machine's
// cores would run more threads than a taskset allows), set here on a thread
// of its own to one, two and all of the cores the test may use.
TEST(UsableCores, FollowsTheAffinityMask) {
  const std::vector<int> allowed = testsupport::allowed_cores();
  ASSERT_FALSE(allowed.empty());
  EXPECT_EQ(core::usable_cores(), allowed.size());
  for (std::size_t want : {std::size_t{1}, std::size_t{2}, allowed.size()}) {
    if (want > allowed.size()) continue;
    std::size_t seen = 0;
    testsupport::on_first_cores(allowed, want, [&] { seen = core::usable_cores(); });
    EXPECT_EQ(seen, want);
  }
}

TEST(NowSecs, IsAfter2024) { EXPECT_GT(core::now_secs(), 1704067200u); }

TEST(UnicodeLower, FullCaseMappingAndBadBytes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"GARDEN", "garden"},
      {"\xC3\x89LISE", "\xC3\xA9lise"},          // ÉLISE
      {"GRO\xE1\xBA\x9E", "gro\xC3\x9F"},          // GROẞ -> groß
      {"\xCE\xA3\xCE\x9F\xCE\xA6", "\xCF\x83\xCE\xBF\xCF\x86"},  // ΣΟΦ: Σ not at a word end
      {"a\xFF" "B", "a\xEF\xBF\xBD" "b"},  // an invalid byte reads as U+FFFD
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(core::unicode_lower(c.in), c.want) << c.in;
}
