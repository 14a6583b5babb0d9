// Autoconfig documents and dig output come from the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorvaline/discover/discover.h"

// Feeds the same bytes to the text readers and the JSON writer, ignoring their results.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sorvaline::discover::read_config(text, "ann@example.org", "ann");
  (void)sorvaline::discover::tag_value(text, "hostname");
  // The bound includes text.size(), so an empty input or one ending in a newline also tests an
  // empty line.
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    (void)sorvaline::discover::parse_mx_line(text.substr(pos, nl == std::string_view::npos ? nl : nl - pos));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  sorvaline::discover::Output out;
  // Raw bytes in the log put invalid UTF-8 before the JSON writer.
  out.log.emplace_back(text);
  (void)sorvaline::discover::to_json(out);
  return 0;
}
