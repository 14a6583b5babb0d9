// shell::Locked<T>: a value behind its own exclusive lock that remembers
// when a holder failed while holding it ("poisoned"), so later users can
// tell a half-done change from a sound value. A long holder may let the
// ones waiting go first (Guard::let_waiters_in), and a wait may be bounded
// (lock_until).
//
// A holder fails by leaving its guard through an exception. The value
// stays reachable after that; callers decide what a poisoned lock means
// for them (the periodic store threads stop, a page request fails).
#pragma once

#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

namespace shell {

template <class T>
class Locked {
 public:
  template <class... A>
  explicit Locked(A&&... args) : value_(std::forward<A>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  class Guard {
   public:
    Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), exc_(o.exc_), lock_(std::move(o.lock_)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exc_) owner_->poisoned_.store(true);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // Whether an earlier holder failed while holding the lock.
    bool poisoned() const { return owner_->poisoned_.load(); }
    // When others wait for the lock: lets it go until one of them has
    // taken it (at most `most`), then waits for it again. The value may
    // have changed when this returns.
    void let_waiters_in(std::chrono::milliseconds most = std::chrono::milliseconds(100)) {
      if (owner_->waiting_.load() == 0) return;
      const auto taken = owner_->taken_.load();
      lock_.unlock();
      const auto end = std::chrono::steady_clock::now() + most;
      while (owner_->taken_.load() == taken && owner_->waiting_.load() > 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      owner_->wait_for_it(lock_);
    }

   private:
    friend class Locked;
    Guard(Locked* o, std::unique_lock<std::timed_mutex> l)
        : owner_(o), exc_(std::uncaught_exceptions()), lock_(std::move(l)) {}
    Locked* owner_;
    int exc_;
    std::unique_lock<std::timed_mutex> lock_;
  };

  // Waits for the lock.
  Guard lock() {
    std::unique_lock<std::timed_mutex> l(m_, std::defer_lock);
    wait_for_it(l);
    return Guard(this, std::move(l));
  }
  // Takes the lock only when it is free now.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::timed_mutex> l(m_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    taken_.fetch_add(1);
    return Guard(this, std::move(l));
  }
  // Waits for the lock until it is taken or `stop` is asked to stop
  // (nothing then).
  std::optional<Guard> lock_unless(std::stop_token stop) {
    if (!stop.stop_possible()) return lock();
    while (!stop.stop_requested()) {
      if (auto g = lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) return g;
    }
    return std::nullopt;
  }
  // Waits for the lock until `until`; nothing when it stayed held.
  std::optional<Guard> lock_until(std::chrono::steady_clock::time_point until) {
    if (auto g = try_lock()) return g;
    waiting_.fetch_add(1);
    std::unique_lock<std::timed_mutex> l(m_, until);
    waiting_.fetch_sub(1);
    if (!l.owns_lock()) return std::nullopt;
    taken_.fetch_add(1);
    return Guard(this, std::move(l));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  void wait_for_it(std::unique_lock<std::timed_mutex>& l) {
    if (!l.try_lock()) {
      waiting_.fetch_add(1);
      l.lock();
      waiting_.fetch_sub(1);
    }
    taken_.fetch_add(1);
  }

  std::timed_mutex m_;
  std::atomic<bool> poisoned_{false};
  std::atomic<int> waiting_{0};        // threads blocked in lock or lock_until
  std::atomic<unsigned long> taken_{0};  // times the lock was taken
  T value_;
};

// Thrown by code that needs a sound value and finds the lock poisoned; the
// gateway then drops the request (an empty 500).
struct PoisonedLock : std::exception {
  const char* what() const noexcept override { return "a lock was left broken by a failed thread"; }
};

// The guard of a lock that must be sound: throws PoisonedLock otherwise.
template <class T>
typename Locked<T>::Guard lock_sound(Locked<T>& l) {
  auto g = l.lock();
  if (g.poisoned()) throw PoisonedLock();
  return g;
}

}  // namespace shell
