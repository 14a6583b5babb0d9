// The log scanner reads files a crash or a disk may have damaged: it must
// answer torn, damaged or sound, never crash, and never keep more than the
// bytes it was given.
#include <cstdint>
#include <cstdlib>

#include "tovustore/store_files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tovustore::ByteView in(data, size);
  std::uint64_t s = size > 0 ? data[0] % 4 : 0;
  auto r = tovustore::durable::scan_log_bytes(in, s);
  if (r.ok()) {
    if (r->end > size) std::abort();
    std::size_t kept = 0;
    for (const auto& f : r->frames) {
      if (f.seq <= s) std::abort();
      if (f.value) kept += f.value->size();
    }
    if (kept > size) std::abort();
  }
  return 0;
}
