/*
 * Turns a record's header into a run of tagged fields and back, and joins header and body into one
 * frame: a four-byte header length, the header, then the body up to the frame's end. Encoding
 * leaves out fields that are unset or zero, so the decoder goes by tags and not by position.
 * Reading a frame goes through split, which checks the length and decodes the header before any
 * body is handed out. A malformed header yields nothing at all, not a partly filled one.
 */
#include "tovustore/record_codec.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "le.h"

namespace tovustore {
namespace record_codec {
namespace {

using tovucoords::Czyx;
using tovucoords::TovuHeader;

// Tag, four-byte length, then the raw bytes: "ab" under tag 1 becomes 01 02 00 00 00 61 62.
void put_text(Bytes& out, std::uint8_t tag, const std::string& s) {
  out.push_back(tag);
  le::put32(out, std::uint32_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

void put_u64(Bytes& out, std::uint8_t tag, std::uint64_t v) {
  out.push_back(tag);
  le::put64(out, v);
}

void put_u16(Bytes& out, std::uint8_t tag, std::uint16_t v) {
  out.push_back(tag);
  le::put16(out, v);
}

// Reads the fields of one header; `ok` goes false on the first broken rule.
struct Reader {
  ByteView in;
  std::size_t pos = 0;
  bool ok = true;

  // Cannot wrap below zero: pos moves only past bytes already found to be there.
  std::size_t left() const { return in.size() - pos; }
  bool need(std::size_t n) {
    if (left() < n) ok = false;
    // Returns the running state, not just this check, so after one failure every later need()
    // fails as well.
    return ok;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    auto v = le::get64(in.data() + pos);
    pos += 8;
    return v;
  }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    auto v = le::get16(in.data() + pos);
    pos += 2;
    return v;
  }
  std::optional<std::string> text() {
    auto r = take_utf8(in.subspan(pos));
    if (!r) {
      ok = false;
      return std::nullopt;
    }
    // What take_utf8 leaves over is the end of `in`, so its size tells where the next field
    // starts.
    pos = in.size() - r->second.size();
    return std::move(r->first);
  }
};

}  // namespace


std::optional<std::pair<std::string, ByteView>> take_utf8(ByteView bytes) {
  if (bytes.size() < 4) return std::nullopt;
  std::uint32_t len = le::get32(bytes.data());
  // Compared with what follows the length field, not by adding 4 to len, which could wrap in 32
  // bits for a huge length.
  if (len > bytes.size() - 4) return std::nullopt;
  auto text = bytes.subspan(4, len);
  if (!base::valid_utf8(text)) return std::nullopt;
  return std::make_pair(std::string(text.begin(), text.end()), bytes.subspan(4 + std::size_t(len)));
}

Bytes encode_header(const TovuHeader& h) {
  Bytes out;
  if (h.title) put_text(out, 1, *h.title);
  if (h.doc_type) put_text(out, 2, *h.doc_type);
  if (h.written_at) put_u64(out, 3, *h.written_at);
  if (h.size_bytes) put_u64(out, 4, *h.size_bytes);
  if (h.aux_text_1) put_text(out, 5, *h.aux_text_1);
  if (h.aux_text_2) put_text(out, 6, *h.aux_text_2);
  // The link count is 16 bits; longer lists go out as several entries so the
  // decoder (which adds them up) reads back exactly what was written.
  for (std::size_t i = 0; i < h.links.size(); i += 0xFFFF) {
    // With 70000 links the first entry carries 65535 and the second 4465.
    std::size_t n = std::min<std::size_t>(0xFFFF, h.links.size() - i);
    out.push_back(7);
    le::put16(out, std::uint16_t(n));
    for (std::size_t k = i; k < i + n; ++k) {
      const Czyx& at = h.links[k];
      out.insert(out.end(), {at.c, at.z, at.y, at.x});
    }
  }
  if (h.aux_num_1 != 0) put_u64(out, 8, h.aux_num_1);
  if (h.aux_num_2 != 0) put_u64(out, 9, h.aux_num_2);
  // Set but zero is still written here, unlike the plain numbers above, so the decoder can tell
  // zero from unset.
  if (h.aux_opt_1) put_u64(out, 10, *h.aux_opt_1);
  if (h.aux_opt_2) put_u64(out, 11, *h.aux_opt_2);
  // The mask only decides whether the field goes out; the value written is the whole of h.flags.
  if ((h.flags & tovucoords::kStoredFlagMask) != 0) put_u16(out, 12, h.flags);
  if (h.stamp != 0) put_u64(out, 15, h.stamp);
  if (h.aux_code != 0) put_u16(out, 14, h.aux_code);
  return out;
}

std::optional<TovuHeader> decode_header(ByteView bytes) {
  TovuHeader h;
  Reader r{bytes};
  // Tags may come in any order. A repeated one overwrites the earlier value, except for links,
  // which add up.
  while (r.ok && r.left() > 0) {
    std::uint8_t tag = bytes[r.pos++];
    switch (tag) {
      case 1: h.title = r.text(); break;
      case 2: h.doc_type = r.text(); break;
      case 5: h.aux_text_1 = r.text(); break;
      case 6: h.aux_text_2 = r.text(); break;
      case 3: h.written_at = r.u64(); break;
      case 4: h.size_bytes = r.u64(); break;
      case 10: h.aux_opt_1 = r.u64(); break;
      case 11: h.aux_opt_2 = r.u64(); break;
      case 8: h.aux_num_1 = r.u64(); break;
      case 9: h.aux_num_2 = r.u64(); break;
      case 15: h.stamp = r.u64(); break;
      case 12: h.flags = r.u16(); break;
      case 14: h.aux_code = r.u16(); break;
      case 7: {
        std::uint16_t n = r.u16();
        // The whole list is checked before any link is read, so the loop below stays inside the
        // input. This break leaves only the switch; the cleared `ok` then ends the outer loop.
        if (!r.need(4 * std::size_t(n))) break;
        for (std::uint16_t k = 0; k < n; ++k) {
          const std::uint8_t* p = bytes.data() + r.pos + 4 * std::size_t(k);
          h.links.push_back(Czyx{p[0], p[1], p[2], p[3]});
        }
        r.pos += 4 * std::size_t(n);
        break;
      }
      // Fields carry no common length, so an unknown tag cannot be stepped over and the header is
      // refused.
      default: r.ok = false;
    }
  }
  if (!r.ok) return std::nullopt;
  h.refresh_flags();
  return h;
}

}  // namespace record_codec

// The frame without its body: followed by the body's bytes, it equals what frame_record builds.
Bytes frame_front(const tovucoords::TovuHeader& header) {
  const Bytes head = record_codec::encode_header(header);
  Bytes out;
  out.reserve(4 + head.size());
  le::put32(out, std::uint32_t(head.size()));
  out.insert(out.end(), head.begin(), head.end());
  return out;
}

Bytes frame_record(const tovucoords::TovuHeader& header, ByteView body) {
  Bytes head = record_codec::encode_header(header);
  Bytes out;
  out.reserve(4 + head.size() + body.size());
  le::put32(out, std::uint32_t(head.size()));
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes frame_record(const tovucoords::TovuHeader& header, Bytes&& body) {
  const Bytes head = record_codec::encode_header(header);
  const std::size_t room = 4 + head.size();
  // The body's own buffer is reused only if its spare capacity holds the length and header. With a
  // 20-byte header the room is 24, so 100 bytes in a capacity of 124 are framed in place, and in
  // 123 are copied to a new buffer.
  if (body.capacity() - body.size() < room) return frame_record(header, ByteView(body));
  const std::size_t n = body.size();
  body.resize(n + room);
  // The body moves up before the header is written over its old place. The two ranges can overlap,
  // hence memmove.
  if (n) std::memmove(body.data() + room, body.data(), n);
  le::store32(body.data(), std::uint32_t(head.size()));
  if (!head.empty()) std::memcpy(body.data() + 4, head.data(), head.size());
  return std::move(body);
}

namespace {
std::optional<std::pair<tovucoords::TovuHeader, std::size_t>> split(ByteView frame) {
  if (frame.size() < 4) return std::nullopt;
  std::uint32_t h = le::get32(frame.data());
  if (h > frame.size() - 4) return std::nullopt;
  auto header = record_codec::decode_header(frame.subspan(4, h));
  if (!header) return std::nullopt;
  // The second value is the offset of the body in the frame; it equals the frame's size when the
  // body is empty.
  return std::make_pair(std::move(*header), 4 + std::size_t(h));
}
}  // namespace

std::optional<std::pair<tovucoords::TovuHeader, Bytes>> unframe_record(ByteView frame) {
  auto s = split(frame);
  if (!s) return std::nullopt;
  return std::make_pair(std::move(s->first), Bytes(frame.begin() + s->second, frame.end()));
}

// Checks the frame just as unframe_record does but copies no body, which makes it the cheaper call
// when only the header is wanted.
std::optional<tovucoords::TovuHeader> frame_header(ByteView frame) {
  auto s = split(frame);
  if (!s) return std::nullopt;
  return std::move(s->first);
}

}  // namespace tovustore
