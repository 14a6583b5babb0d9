/*
 * Runs the check over the odd-numbered stretches on a helper thread and hands each stretch's
 * outcome to the scan through an atomic state that wait() blocks on.
 */
#include "check_ahead.h"

#include <algorithm>

#include "helper_thread.h"

namespace tovustore::durable {

// Rounds up to whole stretches, then halves down: 600 records make 3 stretches, 1 of them the
// helper's; 256 or fewer leave none, and start() returns null.
CheckAhead::CheckAhead(std::size_t n, Check check)
    : n_(n), check_(std::move(check)), stretches_((n + kStretch - 1) / kStretch / 2) {}

std::unique_ptr<CheckAhead> CheckAhead::start(std::size_t n, Check check) {
  std::unique_ptr<CheckAhead> ahead(new CheckAhead(n, std::move(check)));
  if (ahead->stretches_.empty()) return nullptr;
  if (!start_helper(ahead->thread_, [p = ahead.get()](std::stop_token stop) { p->run(stop); })) return nullptr;
  return ahead;
}

void CheckAhead::run(std::stop_token stop) {
  for (std::size_t k = 0; k < stretches_.size(); ++k) {
    Stretch& s = stretches_[k];
    const std::size_t from = (2 * k + 1) * kStretch, to = std::min(n_, from + kStretch);
    int state = 1;
    for (std::size_t i = from; i < to; ++i) {
      if (stop.stop_requested()) return;
      auto st = check_(i);
      if (!st.ok()) {
        s.bad = i;
        s.error = st.error();
        state = 2;
        break;
      }
    }
    // Release pairs with the acquire in wait(), so bad and error are visible once state is
    // nonzero.
    s.state.store(state, std::memory_order_release);
    s.state.notify_one();
  }
}

StoreStatus CheckAhead::wait(std::size_t i) {
  Stretch& s = stretches_[i / kStretch / 2];
  int state;
  while ((state = s.state.load(std::memory_order_acquire)) == 0) s.state.wait(0, std::memory_order_acquire);
  // Records before bad passed, so they get no error even in a failed stretch.
  if (state == 2 && s.bad == i) return *s.error;
  return {};
}

}  // namespace tovustore::durable
