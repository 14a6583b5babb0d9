/*
 * Builds and parses relay frames: four magic bytes, a kind byte, a two-byte big-endian length,
 * then the payload.
 */
#include "transport/relay_frame.h"

#include <algorithm>

namespace transport {

core::Result<Bytes> relay_frame(std::uint8_t kind, ByteView payload) {
  // The length field has two bytes, so a payload of 65536 bytes would announce itself as 0.
  if (payload.size() > kMaxRelayPayload)
    return core::fail("a relay frame holds at most 65535 bytes (" + std::to_string(payload.size()) + " given)");
  Bytes f{'T', 'T', 'R', '1', kind, static_cast<std::uint8_t>(payload.size() >> 8),
          static_cast<std::uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

core::Result<RelayFrame> read_relay_frame(Reader& r) {
  auto head = read_exact(r, kRelayHeaderLen);
  if (!head) return head.take_error();
  static constexpr std::uint8_t kMagic[4] = {'T', 'T', 'R', '1'};
  if (!std::equal(kMagic, kMagic + 4, head->begin())) return core::fail("peer did not start with TTR1");
  RelayFrame f;
  f.kind = (*head)[4];
  // Length bytes 1 and 44 give 256 + 44 = 300. A length of 0 skips the second read and leaves the
  // payload empty.
  std::size_t n = (std::size_t{(*head)[5]} << 8) | (*head)[6];
  if (n > 0) {
    auto body = read_exact(r, n);
    if (!body) return body.take_error();
    f.payload = std::move(*body);
  }
  return f;
}

core::Status write_relay_frame(Writer& w, std::uint8_t kind, ByteView payload) {
  auto f = relay_frame(kind, payload);
  if (!f) return f.take_error();
  return write_exact(w, *f);
}

}  // namespace transport
