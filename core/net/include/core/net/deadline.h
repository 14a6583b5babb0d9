// core::net::Deadline: a point in time that a whole exchange (a request
// head, a body, a handshake, a command) must finish by. Unlike an idle
// time-out it does not restart with every byte.
#pragma once

#include <algorithm>
#include <chrono>

namespace core::net {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  static Deadline never() { return Deadline(Clock::time_point::max()); }
  static Deadline at(Clock::time_point t) { return Deadline(t); }
  template <class Rep, class Period>
  static Deadline after(std::chrono::duration<Rep, Period> d) {
    return Deadline(Clock::now() + std::chrono::duration_cast<Clock::duration>(d));
  }

  bool is_never() const { return at_ == Clock::time_point::max(); }
  bool expired() const { return !is_never() && Clock::now() >= at_; }
  Clock::time_point when() const { return at_; }
  // What poll() takes: -1 for never, 0 once passed, else milliseconds left
  // (rounded up, so a wait never ends just before the deadline).
  int poll_ms() const {
    if (is_never()) return -1;
    auto left = at_ - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<long long>(ms, 1 << 30));
  }
  // The earlier of the two.
  Deadline min(Deadline o) const { return Deadline(std::min(at_, o.at_)); }

 private:
  explicit Deadline(Clock::time_point t) : at_(t) {}
  Clock::time_point at_;
};

}  // namespace core::net
