// core::net::WorkerPool: the threads of a module. A job runs on an idle
// worker or a new one, up to max_threads at once; a worker idle for a while
// ends by itself. stop() asks every job to stop (its stop token), wakes the
// idle workers and joins them all within a bounded wait.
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

#include "core/net/deadline.h"

namespace core::net {

class WorkerPool {
 public:
  using Job = std::function<void(std::stop_token)>;

  explicit WorkerPool(std::size_t max_threads,
                      std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~WorkerPool();  // stop(5 s)
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False (job dropped) when every thread is busy at max_threads, the
  // pool is stopping, or the system gives no thread.
  bool submit(Job job);
  // True when every worker was joined before the deadline; workers still
  // busy at the deadline are let go (they hold the pool's state, never the
  // pool itself).
  bool stop(Deadline d);
  std::size_t busy() const;
  std::stop_token stop_token() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace core::net
