// Coordinates arrive from the command line and from page forms: parsing
// must never crash, and every accepted text must print back to a text that
// parses to the same coordinate.
#include <cstdint>
#include <cstdlib>

#include "core/util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = core::parse_coord(text);
  if (r.ok()) {
    auto again = core::parse_coord(core::coord_str(*r));
    if (!again.ok() || !(*again == *r)) std::abort();
  }
  (void)core::html_escape(text);
  return 0;
}
