// A second thread for an ordered scan of a large image (internal). The
// image entries a scan visits lie in key order, front to back, and are
// read in blocks; copying them out of the page cache is most of such a
// scan. The helper reads every other block into buffers of its own while
// the scan's thread reads the blocks between and visits every record, in
// order. Both walk the same blocks: a block is a pure function of where
// the one before it ended.
//
// One owner (the scan); the helper stops and is joined when the owner is
// destroyed, whether the scan ran to its end, stopped early or failed.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tovustore/record_codec.h"
#include "tovustore/store_error.h"

namespace tovustore::durable {

// Bytes [from, to) of the image, holding the entries of the scan's records
// from the first image record at or after some index up to (not including)
// the record at `next`.
struct ImageBlock {
  std::uint64_t from = 0, to = 0;
  std::size_t next = 0;
};
// The block that starts at the first image record at or after index i,
// none when no image record is left. Read-only: both threads call it.
using ImagePlan = std::function<std::optional<ImageBlock>(std::size_t i)>;

class ImageAhead {
 public:
  // Starts the helper on the image at `fd`; nothing when no thread can be
  // started (the scan then reads every block itself).
  static std::unique_ptr<ImageAhead> start(int fd, ImagePlan plan);
  ~ImageAhead();
  ImageAhead(const ImageAhead&) = delete;
  ImageAhead& operator=(const ImageAhead&) = delete;

  // Whether the j-th block (from 0) is the helper's to read.
  static bool helpers(std::size_t j) { return j % 2 == 1; }
  // The helper's block j once read (its bytes stay until release(j)), or
  // the error its read met.
  StoreResult<ByteView> wait(std::size_t j);
  // The scan is done with every block up to j: the helper may reuse the
  // buffer of block j and those before it.
  void release(std::size_t j);

 private:
  static constexpr std::size_t kBuffers = 2;
  struct Buffer {
    std::atomic<std::int64_t> holds{-1};  // the block read into it, once read
    std::unique_ptr<std::uint8_t[]> bytes;
    std::size_t cap = 0, len = 0;
    std::optional<StoreError> error;
  };
  ImageAhead(int fd, ImagePlan plan) : fd_(fd), plan_(std::move(plan)) {}
  void run(std::stop_token stop);
  bool wait_released(std::size_t below, const std::stop_token& stop);

  int fd_;
  ImagePlan plan_;
  Buffer buffers_[kBuffers];
  std::atomic<std::size_t> released_{0};  // blocks [0, released_) are done with
  std::jthread thread_;
};

}  // namespace tovustore::durable
