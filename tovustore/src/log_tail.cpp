#include "log_tail.h"

#include <algorithm>
#include <atomic>

namespace tovustore::durable {

namespace {
std::atomic<bool> maps_log{true};
// The least a mapping reaches: address space is plentiful, and a log that
// grows from small should not be mapped afresh at every doubling.
constexpr std::uint64_t kLeastReach = std::uint64_t(1) << 30;
}  // namespace

void set_scan_maps_log(bool maps) { maps_log.store(maps); }

std::shared_ptr<const fileio::Mapping> LogTailMap::covering(int fd, const std::string& path,
                                                            std::uint64_t end) const {
  if (!maps_log.load(std::memory_order_relaxed) || end == 0) return nullptr;
  std::lock_guard<std::mutex> g(mu_);
  if (map_ && map_->size() >= end) return map_;
  // Pages past the file's end are never touched: a caller reads only
  // records the log already holds.
  auto m = fileio::Mapping::map(fd, path, std::max(2 * end, kLeastReach));
  if (!m.ok()) return nullptr;
  map_ = std::make_shared<const fileio::Mapping>(std::move(m.value()));
  return map_;
}

void LogTailMap::drop() {
  std::lock_guard<std::mutex> g(mu_);
  map_.reset();
}

}  // namespace tovustore::durable
