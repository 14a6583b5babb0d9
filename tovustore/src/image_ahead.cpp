#include "image_ahead.h"

#include <limits>

#include "file_io.h"
#include "helper_thread.h"

namespace tovustore::durable {

std::unique_ptr<ImageAhead> ImageAhead::start(int fd, ImagePlan plan) {
  std::unique_ptr<ImageAhead> ahead(new ImageAhead(fd, std::move(plan)));
  if (!start_helper(ahead->thread_, [p = ahead.get()](std::stop_token stop) { p->run(stop); })) return nullptr;
  return ahead;
}

ImageAhead::~ImageAhead() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  // A helper waiting for a buffer to come free wakes and sees the stop.
  released_.store(std::numeric_limits<std::size_t>::max());
  released_.notify_all();
  thread_.join();
}

bool ImageAhead::wait_released(std::size_t below, const std::stop_token& stop) {
  std::size_t now;
  while ((now = released_.load(std::memory_order_acquire)) < below) {
    if (stop.stop_requested()) return false;
    released_.wait(now, std::memory_order_acquire);
  }
  return !stop.stop_requested();
}

void ImageAhead::run(std::stop_token stop) {
  std::size_t i = 0;
  for (std::size_t j = 0;; ++j) {
    if (stop.stop_requested()) return;
    const std::optional<ImageBlock> block = plan_(i);
    if (!block) return;
    i = block->next;
    if (!helpers(j)) continue;
    Buffer& b = buffers_[(j / 2) % kBuffers];
    // The buffer last held block j - 2 * kBuffers: the scan must be past it.
    if (j >= 2 * kBuffers && !wait_released(j - 2 * kBuffers + 1, stop)) return;
    const std::size_t need = std::size_t(block->to - block->from);
    if (need > b.cap) {
      b.bytes.reset(new std::uint8_t[need]);  // not zeroed: every byte is read into
      b.cap = need;
    }
    b.len = need;
    // Not through the fault hook, which the scan's thread asks for this
    // block when it takes it: tests' hooks count calls on one thread.
    auto st = fileio::pread_unasked(fd_, b.bytes.get(), need, block->from);
    b.error = st.ok() ? std::nullopt : std::optional<StoreError>(st.failure());
    b.holds.store(std::int64_t(j), std::memory_order_release);
    b.holds.notify_all();
    if (!st.ok()) return;
  }
}

StoreResult<ByteView> ImageAhead::wait(std::size_t j) {
  Buffer& b = buffers_[(j / 2) % kBuffers];
  std::int64_t now;
  while ((now = b.holds.load(std::memory_order_acquire)) != std::int64_t(j)) b.holds.wait(now, std::memory_order_acquire);
  if (b.error) return *b.error;
  return ByteView(b.bytes.get(), b.len);
}

void ImageAhead::release(std::size_t j) {
  released_.store(j + 1, std::memory_order_release);
  released_.notify_all();
}

}  // namespace tovustore::durable
