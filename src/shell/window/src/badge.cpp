#include "shell/badge.h"

#include <png.h>

#include <array>
#include <cstring>

namespace shell {
namespace {

constexpr int kDiscX = 47;
constexpr int kDiscY = 17;
constexpr int kDiscR2 = 15 * 15;

// Each glyph row is a 3-bit mask: 4 left column, 2 middle, 1 right.
const std::array<std::uint8_t, 5>& glyph(char c) {
  static const std::array<std::array<std::uint8_t, 5>, 11> kGlyphs = {{
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
      {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 2, 2, 2},
      {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}, {0, 2, 7, 2, 0},
  }};
  return c == '+' ? kGlyphs[10] : kGlyphs[c - '0'];
}

void paint(Canvas& canvas, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  if (x < 0 || y < 0 || x >= kIconSide || y >= kIconSide) return;
  std::uint8_t* p = &canvas.rgba[(y * kIconSide + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = 255;
}

}  // namespace

core::Result<Canvas> icon_canvas(std::span<const std::uint8_t> png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size()))
    return core::fail("the icon is not a png image");
  // Only plain 8-bit colour images; palettes, grey and 16-bit are refused.
  const bool rgb = image.format == PNG_FORMAT_RGB;
  const bool rgba = image.format == PNG_FORMAT_RGBA;
  if ((!rgb && !rgba) || image.width == 0 || image.height == 0 || image.width > 4096 ||
      image.height > 4096) {
    png_image_free(&image);
    return core::fail("the icon is not an 8-bit rgb or rgba image");
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> src(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, src.data(), 0, nullptr)) {
    png_image_free(&image);
    return core::fail("the icon does not decode");
  }
  const std::size_t w = image.width, h = image.height;
  Canvas canvas;
  for (std::size_t y = 0; y < kIconSide; ++y) {
    for (std::size_t x = 0; x < kIconSide; ++x) {
      const std::size_t sx = x * w / kIconSide, sy = y * h / kIconSide;
      std::memcpy(&canvas.rgba[(y * kIconSide + x) * 4], &src[(sy * w + sx) * 4], 4);
    }
  }
  return canvas;
}

std::string badge_text(std::uint64_t n) {
  if (n == 0) return "";
  return n <= 99 ? std::to_string(n) : "99+";
}

void draw_badge(Canvas& canvas, std::uint64_t n) {
  const std::string text = badge_text(n);
  if (text.empty()) return;
  for (int y = 0; y < kIconSide; ++y)
    for (int x = 0; x < kIconSide; ++x)
      if ((x - kDiscX) * (x - kDiscX) + (y - kDiscY) * (y - kDiscY) <= kDiscR2)
        paint(canvas, x, y, 220, 40, 40);

  const int s = text.size() == 1 ? 3 : 2;
  const int width = 4 * s * static_cast<int>(text.size()) - s;
  const int x0 = width / 2 > kDiscX ? 0 : kDiscX - width / 2;
  const int y0 = kDiscY - (5 * s) / 2;
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto& rows = glyph(text[k]);
    for (int r = 0; r < 5; ++r)
      for (int c = 0; c < 3; ++c) {
        if (!(rows[r] & (4 >> c))) continue;
        const int bx = x0 + 4 * s * static_cast<int>(k) + c * s, by = y0 + r * s;
        for (int dy = 0; dy < s; ++dy)
          for (int dx = 0; dx < s; ++dx) paint(canvas, bx + dx, by + dy, 255, 255, 255);
      }
  }
}

core::Result<Canvas> badge_icon(std::uint64_t n) {
  auto canvas = icon_canvas(builtin_icon_png());
  if (!canvas.ok()) return canvas;
  draw_badge(*canvas, n);
  return canvas;
}

}  // namespace shell
