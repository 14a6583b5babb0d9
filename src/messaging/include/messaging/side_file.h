// messaging::SideFile: the writer of one sealed side file (inbox.json,
// peers.json, groups.json).
//
// Callers copy their collection under its lock and take a generation
// number in the same holding (`next_generation`), then write after
// releasing it. Writes of one file run one at a time, and a copy older than
// the one already written is dropped, so concurrent changes never leave an
// older copy on disk. Each write replaces the file atomically (temporary
// file, sync, rename), mode 0600.
//
// A file that was there at start but could not be used (seal that does
// not open, unreadable, not the expected JSON) is moved aside just before
// the first rewrite, so that rewrite cannot destroy it.
//
// Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "atrest/seal.h"

namespace messaging {

class SideFile {
 public:
  SideFile() = default;
  // Where the file lives and the key that seals it; before the first write.
  void bind(std::string path, const atrest::Key& key) {
    path_ = std::move(path);
    key_ = key;
  }
  SideFile(const SideFile&) = delete;
  SideFile& operator=(const SideFile&) = delete;

  // The file could not be used at start for this reason.
  void keep_aside_before_write(std::string reason);

  // Taken under the collection's lock, together with its copy.
  std::uint64_t next_generation() { return ++issued_; }

  // Writes the text of generation `gen` unless a newer one was written.
  // A failed write is logged and dropped: the collection in memory keeps
  // the change and the next change writes the whole file again.
  void write(std::uint64_t gen, const std::string& text);

  const std::string& path() const { return path_; }

 private:
  std::string path_;
  atrest::Key key_{};
  std::atomic<std::uint64_t> issued_{0};
  std::mutex write_mu_;
  std::uint64_t written_ = 0;                 // guarded by write_mu_
  std::optional<std::string> aside_reason_;   // guarded by write_mu_
};

}  // namespace messaging
