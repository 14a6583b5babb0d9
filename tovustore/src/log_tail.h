// The write-ahead log as a scan sees the records this open appended to it
// (internal): one read-only mapping that reaches well past the log's end,
// so that later appends fall inside it too. Its pages then stay mapped from
// one scan to the next: here a first touch of a mapped page costs several
// times what a copy of it does, and a scan in key order meets the log's
// records scattered. Made again (twice as long) only when the log outgrows
// it. Thread-safe; a caller keeps the mapping it was handed for as long as
// it reads through it, even after another caller was handed a longer one.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "file_io.h"

namespace tovustore::durable {

class LogTailMap {
 public:
  // A mapping of the log at `fd` that covers [0, end); null when none can
  // be made (the caller then reads the records).
  std::shared_ptr<const fileio::Mapping> covering(int fd, const std::string& path, std::uint64_t end) const;
  // Forgets the mapping, when the log file it maps is replaced.
  void drop();

 private:
  mutable std::mutex mu_;
  mutable std::shared_ptr<const fileio::Mapping> map_;
};

}  // namespace tovustore::durable
