// Record frames and headers come from the store's files: decoding must
// never crash, and whatever decodes must encode back to a header that
// decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "tovustore/record_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovustore::ByteView in(data, size);
  if (auto h = tovustore::record_codec::decode_header(in)) {
    auto again = tovustore::record_codec::decode_header(tovustore::record_codec::encode_header(*h));
    if (!again || !(*again == *h)) std::abort();
  }
  if (auto rec = tovustore::unframe_record(in)) {
    auto framed = tovustore::frame_record(rec->first, rec->second);
    auto back = tovustore::unframe_record(framed);
    if (!back || !(back->first == rec->first) || back->second != rec->second) std::abort();
  }
  (void)tovustore::record_codec::take_utf8(in);
  return 0;
}
