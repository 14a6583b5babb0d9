// Images are read from disk, where damage can change any byte: both image
// readers must refuse or accept without crashing, without reading outside
// the file and without sizing memory from the entry count.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tovustore/store_files.h"

namespace {
const std::string& scratch() {
  static std::string path = [] {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/tovustore-image-fuzz-XXXXXX";
    int fd = ::mkstemp(t.data());
    if (fd < 0) std::abort();
    ::close(fd);
    return t;
  }();
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& p = scratch();
  FILE* f = std::fopen(p.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto index = tovustore::durable::load_image(p);
  if (index.ok() && index->has_value())
    for (const auto& [key, loc] : (*index)->entries)
      if (loc.offset + loc.len > size) std::abort();
  auto whole = tovustore::durable::load_image_whole(p);
  if (whole.ok() && whole->has_value()) {
    std::size_t bytes = 0;
    for (const auto& e : (*whole)->entries) bytes += e.second.size();
    if (bytes > size) std::abort();
  }
  return 0;
}
