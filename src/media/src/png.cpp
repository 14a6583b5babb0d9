/*
 * Converts between RGB pixels and PNG bytes in memory with libpng's simplified API, and builds two
 * checkerboard pictures. Each picture is drawn and encoded on its first request, then kept for the
 * life of the program.
 */
#include "media/png.h"

#include <png.h>

namespace media {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

RgbImage checkerboard(std::uint32_t w, std::uint32_t h, std::uint32_t square, Rgb light, Rgb dark) {
  RgbImage img{w, h, {}};
  img.rgb.reserve(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // With squares of 8, pixel (8, 0) gives 1 + 0, odd, so dark; (8, 8) gives 1 + 1, even, so
      // light. square must not be zero.
      Rgb c = ((x / square + y / square) % 2 == 0) ? light : dark;
      img.rgb.insert(img.rgb.end(), {c.r, c.g, c.b});
    }
  }
  return img;
}

}  // namespace

std::string encode_png(const RgbImage& image) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = image.width;
  p.height = image.height;
  p.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // The first pass has no buffer and only reports the size needed; the second writes. libpng reads
  // width * height * 3 bytes, so image.rgb must hold that many.
  if (!png_image_write_to_memory(&p, nullptr, &size, 0, image.rgb.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&p, out.data(), &size, 0, image.rgb.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::optional<RgbImage> decode_png(const std::string& png) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&p, png.data(), png.size())) return std::nullopt;
  // Set after the header is read, because that step fills in the file's own format.
  p.format = PNG_FORMAT_RGB;
  // A picture of the call is small; a header that claims more is refused
  // before anything is allocated.
  if (p.width == 0 || p.height == 0 || std::size_t{p.width} * p.height > (std::size_t{1} << 24)) {
    png_image_free(&p);
    return std::nullopt;
  }
  RgbImage img{p.width, p.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(p))};
  if (!png_image_finish_read(&p, nullptr, img.rgb.data(), 0, nullptr)) {
    png_image_free(&p);
    return std::nullopt;
  }
  return img;
}

const std::string& test_pattern_png() {
  static const std::string png = encode_png(checkerboard(160, 120, 8, {0x8a, 0xff, 0x06}, {0x0b, 0x0d, 0x10}));
  return png;
}

const std::string& fallback_picture_png() {
  static const std::string png = encode_png(checkerboard(24, 18, 6, {0x39, 0xd7, 0xff}, {0x0b, 0x0d, 0x10}));
  return png;
}

}  // namespace media
