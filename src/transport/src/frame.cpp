/*
 * Builds and reads the frames that carry peer traffic: a fixed header with marker, kind, reserved
 * word, sequence number and payload length, then the payload. read_frame takes the header first
 * because its length field says how much payload to wait for.
 */
#include "transport/frame.h"

#include "core/crypto/hash.h"

namespace transport {

namespace {
// Most significant byte first: 0x0123 in two bytes is written as 01, then 23.
void put_be(std::uint8_t* out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (bytes - 1 - i)));
}
std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
  return v;
}
}  // namespace

Bytes frame(std::uint8_t kind, std::uint64_t seq, ByteView payload) {
  Bytes out(kFrameHeaderLen + payload.size());
  out[0] = 'T';
  out[1] = 'T';
  out[2] = 'P';
  out[3] = '0';
  out[4] = kind;
  put_be(out.data() + 5, 0, 4);
  put_be(out.data() + 9, seq, 8);
  // Two bytes hold the length, so callers must keep a payload within 65,535 bytes.
  put_be(out.data() + 17, payload.size() & 0xffff, 2);
  std::copy(payload.begin(), payload.end(), out.begin() + kFrameHeaderLen);
  return out;
}

core::Result<FrameHeader> parse_frame_header(ByteView h) {
  if (h.size() != kFrameHeaderLen || h[0] != 'T' || h[1] != 'T' || h[2] != 'P' || h[3] != '0')
    return core::fail("peer did not start with TTP0");
  FrameHeader f;
  f.kind = h[4];
  f.reserved = static_cast<std::uint32_t>(get_be(h.data() + 5, 4));
  f.seq = get_be(h.data() + 9, 8);
  f.length = static_cast<std::uint16_t>(get_be(h.data() + 17, 2));
  return f;
}

core::Result<Frame> read_frame(Reader& r) {
  auto head = read_exact(r, kFrameHeaderLen);
  if (!head) return head.take_error();
  auto h = parse_frame_header(*head);
  if (!h) return h.take_error();
  // The 16-bit length bounds this read, whatever the peer declares.
  auto payload = read_exact(r, h->length);
  if (!payload) return payload.take_error();
  return Frame{h->kind, h->reserved, h->seq, std::move(*payload)};
}

Key32 sha256(ByteView data) { return core::crypto::sha256(data); }

}  // namespace transport
