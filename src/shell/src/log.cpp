/*
 * Writes prefixed lines to standard error, holding one process-wide mutex through write and flush.
 */
#include "shell/log.h"

#include <cstdio>
#include <mutex>

namespace shell {

void log_line(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::string whole = "tovu-contact: " + line + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
  std::fflush(stderr);
}

}  // namespace shell
