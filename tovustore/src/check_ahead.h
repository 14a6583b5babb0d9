// A second thread for a long ordered scan (internal): it checks every other
// stretch of the records the scan will visit while the scan's own thread
// checks and visits the stretches between, so that checking every byte
// against its checksum costs about half the time. The helper only checks;
// the visits stay on the scan's thread, in order.
//
// One owner (the scan); the helper stops and is joined when the owner is
// destroyed, whether the scan ran to its end, stopped early or failed.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tovustore/store_error.h"

namespace tovustore::durable {

class CheckAhead {
 public:
  // Checks record i of the scan (no error when it needs no check). Called
  // on the helper thread: it must read nothing a write could change.
  using Check = std::function<StoreStatus(std::size_t i)>;
  static constexpr std::size_t kStretch = 256;

  // Starts the helper over records [0, n); nothing when no thread can be
  // started (the scan then checks everything itself).
  static std::unique_ptr<CheckAhead> start(std::size_t n, Check check);
  CheckAhead(const CheckAhead&) = delete;
  CheckAhead& operator=(const CheckAhead&) = delete;

  // Whether record i is the helper's to check.
  static bool helpers(std::size_t i) { return (i / kStretch) % 2 == 1; }
  // Waits until the helper has checked i's stretch; the error if record i
  // failed its check. A stretch's records are asked for in order, and the
  // scan stops at the first failure, so no later record is asked for.
  StoreStatus wait(std::size_t i);

 private:
  struct Stretch {
    std::atomic<int> state{0};  // 0 pending, 1 all sound, 2 one failed
    std::size_t bad = 0;
    std::optional<StoreError> error;
  };
  CheckAhead(std::size_t n, Check check);
  void run(std::stop_token stop);

  std::size_t n_;
  Check check_;
  std::vector<Stretch> stretches_;  // the helper's, in order
  // Last, so that it is stopped (at its next record) and joined first.
  std::jthread thread_;
};

}  // namespace tovustore::durable
