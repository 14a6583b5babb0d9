// Many positioned reads of one file with one system call (internal): a
// scan in key order reads the long records the log holds, which lie there
// in write order, and on a virtual machine the system call of a read per
// record cost far more than its copy. Uses io_uring where the kernel
// offers it, else one positioned read each; both ask the fault hook once
// per read, as pread_exact does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tovustore/store_error.h"

namespace tovustore::durable::fileio {

struct ReadAt {
  void* out = nullptr;
  std::size_t len = 0;
  std::uint64_t offset = 0;
};

class BatchReader {
 public:
  // At most this many reads go to the kernel at once.
  static constexpr std::size_t kDepth = 64;

  BatchReader();
  ~BatchReader();
  BatchReader(const BatchReader&) = delete;
  BatchReader& operator=(const BatchReader&) = delete;

  // Reads every request in full (EOF inside one is an error); the first
  // failure is returned, the other buffers then hold nothing meaningful.
  StoreStatus read(int fd, const std::string& path, std::span<const ReadAt> reqs);

 private:
  struct Ring;
  Ring* ring_ = nullptr;  // none: the kernel has no io_uring for us
};

}  // namespace tovustore::durable::fileio
