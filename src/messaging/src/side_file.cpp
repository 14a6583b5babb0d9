#include "messaging/side_file.h"

#include <sys/stat.h>

#include <cstdio>

#include "atrest/sidecar.h"

namespace messaging {

void SideFile::keep_aside_before_write(std::string reason) {
  std::lock_guard<std::mutex> g(write_mu_);
  aside_reason_ = std::move(reason);
}

void SideFile::write(std::uint64_t gen, const std::string& text) {
  std::lock_guard<std::mutex> g(write_mu_);
  if (gen <= written_) return;  // a newer copy is on disk already
  struct stat st_buf {};
  if (aside_reason_ && ::lstat(path_.c_str(), &st_buf) == 0) {
    auto moved = atrest::set_aside_unreadable(path_, *aside_reason_);
    if (!moved) {
      // Keep the old file rather than overwrite what could not be saved.
      std::fprintf(stderr, "tovu-contact: %s was not rewritten: %s\n", path_.c_str(), moved.error().c_str());
      return;
    }
  }
  aside_reason_.reset();
  written_ = gen;
  auto st = atrest::write_side_file(key_, path_, text);
  if (!st) std::fprintf(stderr, "tovu-contact: writing %s: %s\n", path_.c_str(), st.error().c_str());
}

}  // namespace messaging
