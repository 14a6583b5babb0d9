#include "tovustore/crc32.h"

#include <libdeflate.h>

namespace tovustore {

// libdeflate folds with carry-less multiplies where the processor has them
// (several GB/s); the store checksums every byte it writes, replays and
// opens, so this is most of what an open costs.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len) {
  // libdeflate takes a null buffer as "start over" and returns 0, whatever
  // crc was; an empty view (often null) must leave the running value alone.
  if (len == 0) return crc;
  return libdeflate_crc32(crc, data, len);
}

}  // namespace tovustore
