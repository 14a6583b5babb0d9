// A module's worker pool stopped by the shutdown deadline: a job it could
// not join is named on standard error, never let go unseen.
#pragma once

#include <iostream>
#include <string>

#include "core/net/deadline.h"
#include "core/net/pool.h"

namespace shell {

// "tovu-contact: {module}: still running at the stop deadline: {job}, ...".
inline void stop_pool(core::net::WorkerPool& pool, core::net::Deadline d, const std::string& module) {
  if (pool.stop(d)) return;
  std::string names;
  for (const auto& n : pool.unjoined()) names += (names.empty() ? "" : ", ") + n;
  if (names.empty()) return;  // ended just after the deadline
  std::cerr << "tovu-contact: " << module << ": still running at the stop deadline: " << names << "\n";
}

}  // namespace shell
