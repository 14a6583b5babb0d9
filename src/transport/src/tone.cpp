/*
 * Produces one fixed audio frame, a 440 Hz sine as 16-bit samples at 16 kHz, built on first use
 * and copied out on each call whatever the argument.
 */
#include "transport/tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace transport {

Bytes tone_chunk(std::uint64_t) {
  static const Bytes frame = [] {
    Bytes out;
    out.reserve(kAudioFrameLen);
    for (int i = 0; i < 320; ++i) {
      double v = std::sin(2.0 * std::numbers::pi * 440.0 * i / 16000.0) * 8000.0;
      v = std::clamp(v, -32768.0, 32767.0);
      auto s = static_cast<std::int16_t>(v);  // truncates toward zero
      auto u = static_cast<std::uint16_t>(s);
      // Low byte first: sample -2 is 0xfffe and goes out as fe ff.
      out.push_back(static_cast<std::uint8_t>(u & 0xff));
      out.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return out;
  }();
  return frame;
}

}  // namespace transport
