// shell::Locked<T>: a value behind its own exclusive lock that remembers
// when a holder failed while holding it ("poisoned"), so later users can
// tell a half-done change from a sound value.
//
// A holder fails by leaving its guard through an exception. The value
// stays reachable after that; callers decide what a poisoned lock means
// for them (the periodic store threads stop, a page request fails).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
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

   private:
    friend class Locked;
    Guard(Locked* o, std::unique_lock<std::mutex> l)
        : owner_(o), exc_(std::uncaught_exceptions()), lock_(std::move(l)) {}
    Locked* owner_;
    int exc_;
    std::unique_lock<std::mutex> lock_;
  };

  // Waits for the lock.
  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(m_)); }
  // Takes the lock only when it is free now.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(m_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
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
