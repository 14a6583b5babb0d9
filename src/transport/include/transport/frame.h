// "TTP0" peer frames: a 19-byte header (magic, kind, reserved, seq, length;
// big-endian) followed by the payload. Pure functions over the stream seam.
#pragma once

#include "transport/stream.h"

namespace transport {

inline constexpr std::size_t kFrameHeaderLen = 19;
inline constexpr std::uint8_t kKindHello = 1;
inline constexpr std::uint8_t kKindReply = 2;
inline constexpr std::uint8_t kKindCell = 3;
inline constexpr std::uint8_t kKindEnd = 4;
// The 16-bit length field bounds every payload.
inline constexpr std::size_t kMaxFramePayload = 65535;

struct Frame {
  std::uint8_t kind = 0;
  std::uint32_t reserved = 0;
  std::uint64_t seq = 0;
  Bytes payload;
};

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t reserved = 0;
  std::uint64_t seq = 0;
  std::uint16_t length = 0;
};

// Header with reserved 0, then the payload. The payload must not exceed
// kMaxFramePayload bytes (the protocol's largest is 1312).
Bytes frame(std::uint8_t kind, std::uint64_t seq, ByteView payload);

// Decodes 19 header bytes; fails with "peer did not start with TTP0".
core::Result<FrameHeader> parse_frame_header(ByteView header);

// Reads one frame: the header, the magic check, then exactly `length`
// payload bytes. Kind and length are not judged here.
core::Result<Frame> read_frame(Reader& r);

// SHA-256, for the handshake transcript and file digests.
Key32 sha256(ByteView data);

}  // namespace transport
