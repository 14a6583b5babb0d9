#include <sched.h>

#include <thread>

#include "core/util.h"

namespace core {

std::size_t usable_cores() {
  // hardware_concurrency() counts the machine's cores, not the ones this
  // process may run on (taskset, cgroup cpusets), and a pool sized by it
  // runs more threads than cores that only take turns.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw ? hw : 1;
}

}  // namespace core
