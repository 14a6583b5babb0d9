// The unread badge on the window icon: the built-in icon with a red disc
// and the count drawn in a 3x5 pixel font. Pure and thread-safe; drawing
// needs no display, so it is tested without one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/result.h"

namespace shell {

inline constexpr int kIconSide = 64;

// 64x64 RGBA pixels, rows top to bottom.
struct Canvas {
  std::vector<std::uint8_t> rgba = std::vector<std::uint8_t>(kIconSide * kIconSide * 4, 0);
};

// The PNG compiled into the program.
std::span<const std::uint8_t> builtin_icon_png();

// Decodes an 8-bit RGB or RGBA PNG and resamples it to the canvas by
// nearest neighbour; any other pixel format is refused.
core::Result<Canvas> icon_canvas(std::span<const std::uint8_t> png);

// The text drawn for a count: "" for 0, the decimal up to 99, else "99+".
std::string badge_text(std::uint64_t n);

// Draws the disc and the count onto the canvas (nothing for n == 0).
void draw_badge(Canvas& canvas, std::uint64_t n);

// The built-in icon with the badge for n, or a failure when it does not decode.
core::Result<Canvas> badge_icon(std::uint64_t n);

// Draws n onto the main window's icon (on the window's event loop). The icon
// is decoded on every call; without a window (headless) nothing changes.
// Never fails visibly; safe from any thread.
void set_badge(std::uint64_t n);

}  // namespace shell
