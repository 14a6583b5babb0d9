#include "shell/badge.h"

#include <gtest/gtest.h>

#include <limits>

namespace shell {
namespace {

struct Rgba {
  int r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

Rgba at(const Canvas& c, int x, int y) {
  const auto* p = &c.rgba[(y * kIconSide + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

const Rgba kWhite{255, 255, 255, 255};
const Rgba kRed{220, 40, 40, 255};

// Bounding box of white pixels inside the disc.
struct Box {
  int left = 99, top = 99, right = -1, bottom = -1;
};

Box white_box(const Canvas& c) {
  Box box;
  for (int y = 0; y < kIconSide; ++y)
    for (int x = 0; x < kIconSide; ++x)
      if ((x - 47) * (x - 47) + (y - 17) * (y - 17) <= 225 && at(c, x, y) == kWhite) {
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x);
        box.bottom = std::max(box.bottom, y);
      }
  return box;
}

TEST(Badge, BuiltinIconDecodesToItsOwnPixels) {
  auto plain = badge_icon(0);
  ASSERT_TRUE(plain.ok()) << plain.error();
  // Corners of the icon are transparent, the middle is the icon's own.
  EXPECT_EQ(at(*plain, 0, 0).a, 0);
  EXPECT_EQ(at(*plain, 32, 5).a, 255);
  // Zero draws nothing: the plain icon twice is the same plain icon.
  auto again = badge_icon(0);
  EXPECT_EQ(plain->rgba, again->rgba);
}

struct GlyphCase {
  std::uint64_t n;
  std::string text;
  Box box;  // where the glyphs' white pixels lie
};

TEST(Badge, CountsAreDrawnWhereTheyBelong) {
  const GlyphCase cases[] = {
      // "7": scale 3, 9x15 at column 43, row 10; its top row is full, so the
      // box starts at 43 and the stem ends at 51.
      {7, "7", {43, 10, 51, 24}},
      // "42": scale 2, glyphs at columns 40 and 48, top row 12.
      {42, "42", {40, 12, 53, 21}},
      {100, "99+", {36, 12, 57, 21}},
      {std::numeric_limits<std::uint64_t>::max(), "99+", {36, 12, 57, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(badge_text(c.n), c.text);
    auto canvas = badge_icon(c.n);
    ASSERT_TRUE(canvas.ok());
    const Box box = white_box(*canvas);
    EXPECT_EQ(box.left, c.box.left);
    EXPECT_EQ(box.top, c.box.top);
    EXPECT_EQ(box.right, c.box.right);
    EXPECT_EQ(box.bottom, c.box.bottom);
    // The disc is drawn, and pixels well outside it keep the icon.
    EXPECT_EQ(at(*canvas, 47, 3), kRed);
    EXPECT_EQ(at(*canvas, 47 + 15, 17), kRed);
    EXPECT_EQ(at(*canvas, 0, 0).a, 0);
  }
}

TEST(Badge, SevenHasItsExactShape) {
  auto canvas = badge_icon(7);
  ASSERT_TRUE(canvas.ok());
  // glyph 7 rows: 7,1,2,2,2 at scale 3 from (43,10)
  const int rows[5] = {7, 1, 2, 2, 2};
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 3; ++c)
      for (int d = 0; d < 9; ++d) {
        const int x = 43 + c * 3 + d % 3, y = 10 + r * 3 + d / 3;
        const bool set = rows[r] & (4 >> c);
        EXPECT_EQ(at(*canvas, x, y) == kWhite, set) << x << "," << y;
      }
}

TEST(Badge, PixelFormatsOtherThan8BitColourAreRefused) {
  EXPECT_FALSE(icon_canvas({}).ok());
  const std::uint8_t junk[] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(icon_canvas(junk).ok());
}

}  // namespace
}  // namespace shell
