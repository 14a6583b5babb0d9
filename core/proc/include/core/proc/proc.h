// core::proc: the one place that starts outside programs.
//
// Programs are started from an argument vector, never through a shell (a
// caller that must run the user's own command line passes "sh", "-c", cmd
// itself). The program is looked up on PATH at the time of the call, so tests
// replace a program by putting a stand-in first on PATH. Every child gets its
// standard streams as pipes (or /dev/null), the default signal dispositions,
// and no other descriptor of this process.
//
// Every function is safe to call from several threads at once. A child is
// always reaped: by the call that waited for it, by `Child`'s destructor, or
// by a reaper thread for detached children.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace core::proc {

struct RunOutput {
  int status = 0;  // exit status, or 128+signal
  std::string out, err;
  bool timed_out = false;
};

// Bounds that keep a misbehaving program from filling memory.
struct RunLimits {
  size_t max_out = 64u << 20;  // bytes kept of standard output
  size_t max_err = 1u << 20;   // bytes kept of standard error (the rest is dropped)
};

// Starts argv, writes `input` to its standard input (then closes it), and
// collects standard output and error until it exits. When `timeout` passes
// first, the child and its process group are killed (SIGKILL) and the
// result has timed_out set and status 128+9. Fails only when the program
// cannot be started or its output exceeds the limit.
core::Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                            std::chrono::milliseconds timeout, RunLimits limits = {});

struct LineRunOutput {
  int status = 0;  // exit status, or 128+signal (also when we stopped it)
  std::string out, err;
  bool timed_out = false;
  bool stopped = false;  // `stop` returned true and the child was killed
};

// Like `run`, but hands each line of standard output (without its "\n") to
// `stop` as it arrives; when `stop` returns true the child is killed at once.
// A last line without "\n" is handed over at end of output.
core::Result<LineRunOutput> run_until_line(const std::vector<std::string>& argv,
                                           std::string_view input,
                                           std::chrono::milliseconds timeout,
                                           const std::function<bool(std::string_view)>& stop,
                                           RunLimits limits = {});

// Starts argv with its streams on /dev/null in a session of its own and does
// not wait for it; a reaper thread collects its exit so no zombie stays.
core::Status spawn_detached(const std::vector<std::string>& argv);

// The full path of an executable called `name` on PATH (a name holding "/"
// is checked as it is). Nothing when there is none.
std::optional<std::string> find_in_path(std::string_view name);

// Which standard streams of a `Child` are pipes to us; the others are
// /dev/null.
struct Pipes {
  bool in = true, out = true, err = true;
};

// A long-lived child whose pipes the caller reads and writes itself (audio
// devices, a reader thread for a child's output). Move-only. The descriptors
// belong to the Child; the destructor kills the child if it still runs,
// reaps it and closes them. One thread at a time may call its functions; the
// pipes themselves may be used from other threads. Writing to the stdin
// pipe of a child that has exited raises SIGPIPE: a writer blocks or ignores
// it (run and run_until_line do so themselves).
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }

  // Closes our end of the child's standard input (it reads end of file).
  void close_stdin();

  // Waits for the child to exit; kills it when `timeout` passes first.
  // Returns the exit status, or 128+signal.
  core::Result<int> wait(std::chrono::milliseconds timeout);

  // Kills the child (SIGKILL to it and its process group) and reaps it.
  // Returns its status; does nothing when it was already reaped.
  int kill();

 private:
  friend core::Result<Child> start(const std::vector<std::string>& argv, Pipes pipes);
  void close_fds();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = 0;
};

// Writes all of `data` to a child's input pipe (a `Child::stdin_fd`) within
// `timeout`, with SIGPIPE held off for the calling thread, so a child that
// has exited or stopped reading gives an error instead of ending or
// blocking the program.
core::Status write_to_child(int fd, std::string_view data, std::chrono::milliseconds timeout);

// Starts argv in a process group of its own with the chosen streams piped.
core::Result<Child> start(const std::vector<std::string>& argv, Pipes pipes = {});

}  // namespace core::proc
