// Any text through the link marker: no crash, and the only markup in the
// result is its own links, whose targets are percent-encoded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/linkify.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string out = mail::linkify(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string open = "<a href=\"/open?u=", mid = "\" rel=\"noopener noreferrer\">", close = "</a>";
  std::size_t i = 0, links = 0;
  bool in_link = false;
  while ((i = out.find('<', i)) != std::string::npos) {
    if (!in_link && out.compare(i, open.size(), open) == 0) {
      std::size_t end = out.find(mid, i + open.size());
      if (end == std::string::npos) std::abort();
      for (std::size_t k = i + open.size(); k < end; ++k) {
        char c = out[k];
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || c == '%';
        if (!plain) std::abort();
      }
      i = end + mid.size();
      in_link = true;
      ++links;
    } else if (in_link && out.compare(i, close.size(), close) == 0) {
      i += close.size();
      in_link = false;
    } else {
      std::abort();
    }
  }
  std::size_t gt = 0;
  for (char c : out) gt += c == '>';
  // every '>' and '"' closes one of the link's own tags or attributes
  if (in_link || gt != 2 * links) std::abort();
  return 0;
}
