// The program's one shutdown path and the signals that start it.
//
// SIGTERM and SIGINT are caught into a pipe and handled on one signal
// thread, so the handling may do anything an ordinary function does (the
// signal handler itself only writes a byte).
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "core/net/deadline.h"
#include "core/result.h"
#include "tovu_app/startup.h"

namespace tovu_app {

class Signals {
 public:
  // Catches SIGTERM and SIGINT from now on and calls on_signal on a thread
  // of its own for each one that arrives. One instance per process.
  static core::Result<std::unique_ptr<Signals>> start(std::function<void(int)> on_signal);
  ~Signals();  // ends and joins the signal thread
  Signals(const Signals&) = delete;
  Signals& operator=(const Signals&) = delete;

  struct State;

 private:
  Signals() = default;
  std::shared_ptr<State> s_;
};

// How long past the deadline shut_down still waits for the store lock.
inline constexpr std::chrono::seconds kStoreLockGrace{2};

// Stops accepting (gateway, peer listener), stops the modules in reverse
// order and the store's periodic threads, all by the deadline, then closes
// the store: log synced, clean marker written, lock file removed. The store
// lock stays held until the process ends, so nothing writes after. When a
// holder keeps the store lock past the deadline (and kStoreLockGrace), the
// store is not closed: a line says so, and the next open recovers it from
// its log.
void shut_down(Started& s, core::net::Deadline d);

}  // namespace tovu_app
