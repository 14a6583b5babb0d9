/*
 * Runs one shell command to its end under a time limit and an output cap, and can be cut short by
 * a stop request. The input is written first and closed, then output is gathered through short
 * polls, and the exit status decides whether it counts. On a failure the gathered output is
 * dropped and just the reason is returned.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "agent/agent.h"
#include "base/os_error.h"
#include "core/proc/proc.h"

namespace agent {

core::Result<std::string> run_agent_command(const std::string& cmd, std::string_view input, const Limits& limits,
                                            std::stop_token stop) {
  auto started = core::proc::start({"sh", "-c", cmd}, core::proc::Pipes{.in = true, .out = true, .err = false});
  if (!started) return started.take_error();
  core::proc::Child child = std::move(*started);
  const auto deadline = std::chrono::steady_clock::now() + limits.time_limit;
  // A command that does not read its input is no failure; one that blocks
  // the write counts against its time limit.
  (void)core::proc::write_to_child(child.stdin_fd(), input, limits.time_limit);
  // A command that reads to end of file, such as cat, would otherwise wait until the time limit.
  child.close_stdin();

  std::string out;
  char buf[4096];
  for (;;) {
    if (stop.stop_requested()) {
      child.kill();
      return core::fail("stopped: the program is shutting down");
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child.kill();
      return core::fail("stopped after " + std::to_string(limits.time_limit.count() / 1000) + "s");
    }
    pollfd p{child.stdout_fd(), POLLIN, 0};
    // Waits at most 100 ms at a time, so a stop request is noticed even while the command is
    // silent.
    int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (r < 0 && errno != EINTR) {
      const int err = errno;
      child.kill();
      return core::fail(base::os_error(err));
    }
    if (r <= 0) continue;
    ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // end of output
    // Tested before appending, so out never grows past the cap; output of exactly max_output bytes
    // passes.
    if (out.size() + static_cast<std::size_t>(n) > limits.max_output) {
      child.kill();
      return core::fail("its output passed " + std::to_string(limits.max_output) + " bytes");
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A command may close its output and run on, so the wait gets the time that is left, and at
  // least 1 ms.
  auto status = child.wait(std::max(left, std::chrono::milliseconds(1)));
  if (!status) return status.take_error();
  if (*status != 0) return core::fail("exit status " + std::to_string(*status));
  return out;
}

}  // namespace agent
