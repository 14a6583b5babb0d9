// Starting the second thread of a scan (internal).
#pragma once

#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>

namespace tovustore::durable {

// Starts `thread` running `run(std::stop_token)`; false when the system
// gives no thread, and the caller then does the work on its own.
template <class Run>
bool start_helper(std::jthread& thread, Run&& run) {
  try {
    thread = std::jthread(std::forward<Run>(run));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace tovustore::durable
