// Running part of a test held to fewer cores than the process may use, for
// code whose sizing must follow its affinity rather than the machine.
#pragma once

#include <sched.h>

#include <cstddef>
#include <thread>
#include <vector>

namespace testsupport {

// The cores this process may run on, in order.
inline std::vector<int> allowed_cores() {
  cpu_set_t all;
  CPU_ZERO(&all);
  std::vector<int> allowed;
  if (sched_getaffinity(0, sizeof all, &all) != 0) return allowed;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) allowed.push_back(c);
  return allowed;
}

// Runs f() on a thread of its own held to the first `n` of `allowed`
// (n <= allowed.size()); f is not run when the system refuses the mask.
template <class F>
void on_first_cores(const std::vector<int>& allowed, std::size_t n, F f) {
  std::thread([&] {
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t i = 0; i < n; ++i) CPU_SET(allowed[i], &some);
    if (sched_setaffinity(0, sizeof some, &some) == 0) f();
  }).join();
}

}  // namespace testsupport
