// core::net::WorkerPool: the threads of a module. A job runs on an idle
// worker or a new one, up to max_threads at once; a worker idle for a while
// ends by itself. stop() asks every job to stop (its stop token), wakes the
// idle workers and joins them all within a bounded wait. A worker still busy
// at the deadline is never let go unseen: it stays owned (a later stop may
// still join it) and unjoined() names its job for the owner to report; only
// the destructor lets such a worker finish on its own.
//
// submit and stop may be called from any thread. A job must watch its stop
// token or block only on something the owner interrupts when stopping
// (the acceptor shuts its connections down).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/net/deadline.h"

namespace core::net {

class WorkerPool {
 public:
  using Job = std::function<void(std::stop_token)>;

  explicit WorkerPool(std::size_t max_threads,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();  // stop(5 s); a worker busy after that ends on its own
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (job dropped) when every thread is busy at max_threads, the
  // pool is stopping, or the system gives no thread. `name` says what the
  // job is in unjoined() ("job" when empty).
  bool submit(Job job, std::string name = {});
  // True when every worker was joined before the deadline. Workers still
  // busy then stay owned: unjoined() names their jobs, and a later stop
  // joins them once they end. A worker calling stop on its own pool is
  // not waited for.
  bool stop(Deadline d);
  // The jobs of the workers a stop could not join (empty after one that
  // joined them all).
  std::vector<std::string> unjoined() const;
  std::size_t busy() const;
  std::stop_token stop_token() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace core::net
