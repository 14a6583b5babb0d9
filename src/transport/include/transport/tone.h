// The synthetic call audio: a 440 Hz tone frame that stands in for a
// microphone wherever there is none, so a call still carries well-formed
// 20 ms frames (16 kHz, signed 16-bit little-endian, mono).
#pragma once

#include <cstdint>

#include "transport/stream.h"

namespace transport {

// One call audio frame: 320 samples of 16-bit PCM.
inline constexpr std::size_t kAudioFrameLen = 640;

// The same 640 bytes for every sequence number: each frame starts at phase
// 0, so both ends of a synthetic call hear an identical, checkable signal.
Bytes tone_chunk(std::uint64_t seq);

}  // namespace transport
