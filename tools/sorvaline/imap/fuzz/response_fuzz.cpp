// Frames and parses arbitrary server bytes, then interprets every response
// the way the client would.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sorvaline/imap/response.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string pending = bytes;
  sorvaline::imap::ReadSome none = [](char*, std::size_t) -> core::Result<std::size_t> { return std::size_t{0}; };
  for (int i = 0; i < 10000 && !pending.empty(); ++i) {
    auto raw = sorvaline::imap::read_response(none, pending);
    if (!raw) break;
    auto r = sorvaline::imap::parse_response(raw.value());
    if (!r) continue;
    (void)sorvaline::imap::fetch_data(r.value());
    (void)sorvaline::imap::list_entry(r.value());
  }
  // The same bytes framed with the literals apart, as the client reads.
  sorvaline::imap::ReadBuffer buf{bytes, 0};
  for (int i = 0; i < 10000 && !buf.empty(); ++i) {
    auto framed = sorvaline::imap::read_framed(none, buf);
    if (!framed) break;
    auto r = sorvaline::imap::parse_response(std::move(framed.value()));
    if (r) (void)sorvaline::imap::fetch_data(std::move(r.value()));
  }
  (void)sorvaline::imap::parse_values(bytes);
  return 0;
}
