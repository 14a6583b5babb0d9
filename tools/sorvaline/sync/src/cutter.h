// What ends a run early: its stop token or its deadline. Either one cuts
// every server connection the run has registered, so a read that waits on
// a silent server ends at once instead of at its time-out, and the run
// sees why at its next step.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/net/deadline.h"
#include "core/result.h"
#include "sorvaline/imap/transport.h"

namespace sorvaline::sync::detail {

class Cutter {
 public:
  enum class Why { stopped, late };

  Cutter(std::stop_token stop, core::net::Deadline deadline)
      : on_stop_(std::move(stop), [this] { cut(Why::stopped); }) {
    if (deadline.is_never()) return;
    watch_ = std::jthread([this, deadline](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> l(m);
      if (!cv.wait_until(l, st, deadline.when(), [] { return false; }) && !st.stop_requested()) cut(Why::late);
    });
  }
  ~Cutter() { forget_all(); }
  Cutter(const Cutter&) = delete;
  Cutter& operator=(const Cutter&) = delete;

  // A connection to cut; cut at once when the run is already cut. The
  // owner forgets it before closing it.
  void add(imap::Transport* t) {
    std::lock_guard<std::mutex> g(mu_);
    if (why_) t->interrupt();
    live_.push_back(t);
  }
  void forget(imap::Transport* t) {
    std::lock_guard<std::mutex> g(mu_);
    std::erase(live_, t);
  }
  void forget_all() {
    std::lock_guard<std::mutex> g(mu_);
    live_.clear();
  }

  void cut(Why why) {
    std::lock_guard<std::mutex> g(mu_);
    if (why_) return;
    why_ = why;
    cut_.store(true);
    for (imap::Transport* t : live_) t->interrupt();
  }
  bool is_cut() const { return cut_.load(); }
  // The run's error once it was cut.
  core::Error error() const {
    std::lock_guard<std::mutex> g(mu_);
    if (why_ == Why::late) return core::fail(core::ErrorKind::timeout, "the sync ran out of time before it finished");
    return core::fail("the sync was stopped before it finished");
  }

 private:
  mutable std::mutex mu_;
  std::optional<Why> why_;
  std::atomic<bool> cut_{false};
  std::vector<imap::Transport*> live_;
  // Last, so they end first: no cut runs once the lists above are gone.
  std::stop_callback<std::function<void()>> on_stop_;
  std::jthread watch_;
};

}  // namespace sorvaline::sync::detail
