/*
 * Builds a two-tone ring as 16-bit little-endian samples at 16 kHz and feeds it to the PipeWire
 * player; where PipeWire is not usable, ring_once() plays nothing.
 */
#include <cmath>
#include <numbers>

#include "media/audio.h"

namespace audio {
namespace {

struct Step {
  double hz;
  int samples;
};

// 0.18 s, 0.06 s, 0.2 s and 0.1 s at 16 kHz.
constexpr Step kRing[] = {{523, 2880}, {0, 960}, {659, 3200}, {0, 1600}};
constexpr int kFade = 240;

}  // namespace

std::vector<std::uint8_t> ring_samples() {
  std::vector<std::uint8_t> out;
  out.reserve(kRingBytes);
  for (const Step& s : kRing) {
    const int n = s.samples;
    for (int j = 0; j < n; ++j) {
      double t = j / 16000.0;
      // Ramps the volume over 240 samples (15 ms) at both ends of a step, so tones start and stop
      // without a click: j = 0 gives 0, j = 120 gives 0.5 and the last sample gives 1/240.
      double e = j < kFade ? j / double(kFade) : (n - j < kFade ? (n - j) / double(kFade) : 1.0);
      double v = std::round(std::sin(2.0 * std::numbers::pi * s.hz * t) * 6000.0 * e);
      v = std::clamp(v, -32768.0, 32767.0);
      auto u = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
      out.push_back(static_cast<std::uint8_t>(u & 0xff));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
  }
  return out;
}

void ring_once() {
  if (!pipewire_usable()) return;
  static const std::vector<std::uint8_t> ring = ring_samples();
  // One ring lasts 0.54 s; a player that hangs is cut off.
  (void)core::proc::run(pw_playback_argv(), std::string_view(reinterpret_cast<const char*>(ring.data()), ring.size()),
                        std::chrono::seconds(10));
}

}  // namespace audio
