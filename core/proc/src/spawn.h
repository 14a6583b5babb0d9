// Starting a child with pipes; shared by run, Child and spawn_detached.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace core::proc::detail {

struct Spawned {
  pid_t pid = -1;
  int in = -1, out = -1, err = -1;  // our ends, -1 where the stream is /dev/null
};

struct SpawnMode {
  bool pipe_in = true, pipe_out = true, pipe_err = true;
  bool new_session = false;  // else a new process group
  bool nonblocking = true;   // our ends of the pipes
};

// Starts argv. Our ends of the pipes are close-on-exec and non-blocking.
core::Result<Spawned> spawn(const std::vector<std::string>& argv, SpawnMode mode);

// The wait status as our programs report it: exit status, or 128+signal.
int decode_status(int wstatus);

// Kills the child and its process group with SIGKILL.
void kill_group(pid_t pid);

// Blocks until the child is reaped and returns its status (-1 when it was
// reaped by someone else).
int reap(pid_t pid);

void close_fd(int& fd);

// A descriptor that becomes readable when the child exits; -1 where the
// kernel offers none (callers then poll waitpid).
int open_pidfd(pid_t pid);

// Writing to a child that has gone raises SIGPIPE, which would end the whole
// program. Blocks it for the calling thread while it talks to a child, and
// swallows one that the thread caused itself.
class SigpipeGuard {
 public:
  SigpipeGuard();
  ~SigpipeGuard();
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

// "the error text of errno" as a lower-case phrase.
std::string errno_text(int err);

}  // namespace core::proc::detail
