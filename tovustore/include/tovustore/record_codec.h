// The record header codec and the record frame.
//
// A frame is: header length H (u32 little-endian), H bytes of encoded
// header, then the body. The header is a tag-length-value list; decoding
// never trusts a length beyond the bytes at hand and reports an invalid
// header or frame as nothing. Free functions, no state: safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovucoords/header.h"

namespace tovustore {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

namespace record_codec {

// Tags written in the order 1..12, 15, 14. More than 65,535 links are
// written as several tag-7 entries, which the decoder adds up.
Bytes encode_header(const tovucoords::TovuHeader& header);

// Nothing when the bytes are not a valid header. flags come back as the
// stored bits of tag 12 plus the bits derived from the decoded fields.
std::optional<tovucoords::TovuHeader> decode_header(ByteView bytes);

// One u32-length-prefixed UTF-8 text from the front of the bytes and what
// follows it; nothing when the prefix is short, the text runs past the end
// or is not valid UTF-8.
std::optional<std::pair<std::string, ByteView>> take_utf8(ByteView bytes);

}  // namespace record_codec

Bytes frame_record(const tovucoords::TovuHeader& header, ByteView body);
// A frame's front (header length and header): frame_record is this
// followed by the body.
Bytes frame_front(const tovucoords::TovuHeader& header);
// The same frame built in the body's own buffer: the body moves up by the
// head's length and the head goes in front, so a buffer with that much
// spare capacity is neither copied nor grown (one that lacks it is copied
// once into a new one).
Bytes frame_record(const tovucoords::TovuHeader& header, Bytes&& body);
// Spare capacity that lets a body be framed in place for an ordinary
// header (a title of up to about 200 bytes).
inline constexpr std::size_t kFrameHeadRoom = 256;

// Nothing when the frame is shorter than 4 bytes, its header length runs
// past the end, or the header does not decode.
std::optional<std::pair<tovucoords::TovuHeader, Bytes>> unframe_record(ByteView frame);

// Only the header of a frame, without copying the body.
std::optional<tovucoords::TovuHeader> frame_header(ByteView frame);

}  // namespace tovustore
