/*
 * Decodes the two built-in pictures and compares chosen pixels on both sides of the square edges,
 * then checks that bad input is refused.
 */
#include "media/png.h"

#include <gtest/gtest.h>

#include "core/crypto/bytes.h"

namespace {

struct Pixel {
  std::uint32_t x, y;
  std::uint8_t r, g, b;
};

void expect_pixels(const std::string& png, std::uint32_t w, std::uint32_t h, std::initializer_list<Pixel> px) {
  auto img = media::decode_png(png);
  ASSERT_TRUE(img);
  ASSERT_EQ(img->width, w);
  ASSERT_EQ(img->height, h);
  for (const auto& p : px) {
    // Rows follow one another with three bytes a pixel: (6, 6) in a picture 24 wide starts at (6 *
    // 24 + 6) * 3 = 450.
    std::size_t at = (std::size_t{p.y} * w + p.x) * 3;
    EXPECT_EQ(img->rgb[at], p.r) << p.x << "," << p.y;
    EXPECT_EQ(img->rgb[at + 1], p.g) << p.x << "," << p.y;
    EXPECT_EQ(img->rgb[at + 2], p.b) << p.x << "," << p.y;
  }
}

TEST(Pictures, TestPatternIsAnEightPixelCheckerboard) {
  expect_pixels(media::test_pattern_png(), 160, 120,
                {{0, 0, 0x8a, 0xff, 0x06}, {7, 7, 0x8a, 0xff, 0x06}, {8, 0, 0x0b, 0x0d, 0x10},
                 {0, 8, 0x0b, 0x0d, 0x10}, {8, 8, 0x8a, 0xff, 0x06}, {159, 119, 0x0b, 0x0d, 0x10}});
}

TEST(Pictures, FallbackIsSixPixelSquaresThatFitOneAnswer) {
  const std::string& png = media::fallback_picture_png();
  expect_pixels(png, 24, 18,
                {{0, 0, 0x39, 0xd7, 0xff}, {6, 0, 0x0b, 0x0d, 0x10}, {6, 6, 0x39, 0xd7, 0xff}, {23, 17, 0x0b, 0x0d, 0x10}});
  // {"ok":true,"video":"..."} must fit one cell of 1022 bytes.
  EXPECT_LE(core::crypto::base64_encode(core::crypto::as_bytes(png)).size() + 24, 1022u);
}

TEST(Pictures, DecodeRefusesWhatIsNotAPng) {
  EXPECT_FALSE(media::decode_png(""));
  // The eight signature bytes are correct here, so the refusal has to come from what follows them.
  EXPECT_FALSE(media::decode_png("\x89PNG\r\n\x1a\nbroken"));
}

}  // namespace
