// PNG pictures of the call: an encoder for 8-bit RGB pixels (libpng), a
// decoder for checks, and the two fixed pictures a call shows when there
// is no camera frame.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace media {

struct RgbImage {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3, rows top down
};

// A valid, non-interlaced 8-bit RGB PNG of the pixels; "" when libpng fails.
std::string encode_png(const RgbImage& image);
// 8-bit RGB pixels of a PNG, or nothing when it is not a readable PNG.
std::optional<RgbImage> decode_png(const std::string& png);

// The caller's picture when its camera has none: 160 x 120, 8-pixel
// squares, light #8aff06 where (x/8 + y/8) is even, dark #0b0d10 else.
const std::string& test_pattern_png();
// What the called side answers a picture request with when it has no
// small camera frame: 24 x 18, 6-pixel squares, #39d7ff and #0b0d10.
const std::string& fallback_picture_png();

}  // namespace media
