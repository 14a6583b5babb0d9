// Running a child to completion: one poll loop feeds its standard input and
// collects its output, watching a pidfd for its exit and a deadline.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "core/proc/proc.h"
#include "spawn.h"

namespace core::proc {
namespace {

using Clock = std::chrono::steady_clock;
using detail::close_fd;

using StopFn = std::function<bool(std::string_view)>;

// Owns the child and its descriptors for one exchange. go() repeats step() until the child exits,
// the stop function accepts a line, the output passes its limit or the deadline comes; the
// handlers that step() calls report back through the flags below. Good for one go() only, since
// that moves the output away and gives up the pid.
class Exchange {
 public:
  Exchange(detail::Spawned s, std::string_view input, RunLimits limits, const StopFn* stop)
      : s_(s), input_(input), limits_(limits), stop_(stop) {
    pidfd_ = detail::open_pidfd(s_.pid);
    // With nothing to send, the child gets end of file at once.
    if (input_.empty()) close_fd(s_.in);
  }
  ~Exchange() {
    close_fd(s_.in);
    close_fd(s_.out);
    close_fd(s_.err);
    close_fd(pidfd_);
    // The pid is still set only if go() did not settle the child. The kill comes first because
    // reap() blocks until the child has ended.
    if (s_.pid > 0) {
      detail::kill_group(s_.pid);
      detail::reap(s_.pid);
    }
  }

  core::Result<LineRunOutput> go(const std::string& name, Clock::time_point deadline) {
    while (!exited_ && !stopped_ && !over_) {
      // Rounded up, so 0.3 ms left still waits 1 ms; rounding down would give 0 and report the
      // time-out early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        break;
      }
      step(left);
    }
    if (exited_) drain();  // what the child wrote before exiting is all in the pipes
    // After a time-out, a stop or too much output the child may still run. Killed here, it
    // normally gives status 137 (128 + SIGKILL).
    if (!exited_) {
      detail::kill_group(s_.pid);
      status_ = detail::reap(s_.pid);
    }
    // The child is reaped and its pid may be reused, so the destructor must not signal it.
    s_.pid = -1;
    if (over_) return core::fail("output of " + name + " exceeds the limit of " +
                                 std::to_string(limits_.max_out) + " bytes.");
    // A last line without a newline is shown too: after "a\nb", line_start_ is 2 and "b" is
    // passed.
    if (stop_ && !stopped_ && line_start_ < out_.size()) {
      stopped_ = (*stop_)(std::string_view(out_).substr(line_start_));
    }
    LineRunOutput r;
    r.status = status_;
    r.out = std::move(out_);
    r.err = std::move(err_);
    r.timed_out = timed_out_;
    r.stopped = stopped_;
    return r;
  }

 private:
  void step(std::chrono::milliseconds left) {
    pollfd fds[4];
    int n = 0, in_i = -1, out_i = -1, err_i = -1, pid_i = -1;
    // Closed streams are left out and keep the index -1; with all of them open, the four entries
    // of fds are just enough.
    if (s_.in >= 0) fds[in_i = n++] = {s_.in, POLLOUT, 0};
    if (s_.out >= 0) fds[out_i = n++] = {s_.out, POLLIN, 0};
    if (s_.err >= 0) fds[err_i = n++] = {s_.err, POLLIN, 0};
    if (pidfd_ >= 0) fds[pid_i = n++] = {pidfd_, POLLIN, 0};
    // Without a pidfd the exit is noticed by polling waitpid.
    long wait_ms = left.count();
    if (pidfd_ < 0 && wait_ms > 10) wait_ms = 10;
    int pr = ::poll(fds, n, static_cast<int>(wait_ms));
    if (pr < 0) {
      if (errno != EINTR) check_exit(false);
      return;
    }
    // Any event bit counts, not only the one asked for: a hang-up or an error also arrives in
    // revents, and the read or write that follows meets it and closes the descriptor.
    if (in_i >= 0 && fds[in_i].revents) feed();
    if (out_i >= 0 && fds[out_i].revents) read_out();
    if (err_i >= 0 && fds[err_i].revents) read_err();
    if (pid_i >= 0 && fds[pid_i].revents) {
      // A readable pidfd means the child has exited, so the blocking wait returns at once.
      check_exit(true);
    } else if (pidfd_ < 0) {
      check_exit(false);
    }
  }

  void check_exit(bool block) {
    int ws = 0;
    pid_t r;
    do {
      // With WNOHANG a result of 0 means the child still runs, and no flag changes.
      r = ::waitpid(s_.pid, &ws, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == s_.pid) {
      status_ = detail::decode_status(ws);
      exited_ = true;
    } else if (r < 0) {
      // Someone else reaped it (a SIGCHLD handler set to ignore): it is gone.
      status_ = -1;
      exited_ = true;
    }
  }

  // Writes until the pipe is full (EAGAIN) or the input is used up; written_ carries the position
  // over to the next round. Closing after the last byte is what lets a child such as cat see end
  // of file and finish.
  void feed() {
    while (s_.in >= 0) {
      ssize_t w = ::write(s_.in, input_.data() + written_, input_.size() - written_);
      if (w > 0) {
        written_ += static_cast<size_t>(w);
        if (written_ == input_.size()) close_fd(s_.in);
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EAGAIN) return;
      close_fd(s_.in);  // the child stopped reading; the rest is not wanted
    }
  }

  // Reads what is there without blocking; false at end of file or error.
  static bool read_some(int fd, std::string& into, size_t keep, bool& over) {
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        // With keep at 1000 and 900 bytes held, a read of 300 adds 100 and sets over. Filling up
        // to exactly 1000 does not set it; the next byte does.
        size_t room = into.size() < keep ? keep - into.size() : 0;
        size_t take = static_cast<size_t>(r) < room ? static_cast<size_t>(r) : room;
        into.append(buf, take);
        if (take < static_cast<size_t>(r)) over = true;
        if (over) return true;
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EAGAIN) return true;
      return false;
    }
  }

  void read_out() {
    bool over = false;
    bool open = read_some(s_.out, out_, limits_.max_out, over);
    if (over) over_ = true;
    if (!open) close_fd(s_.out);
    scan_lines();
  }

  void read_err() {
    bool over = false;  // excess error text is simply dropped
    bool open = read_some(s_.err, err_, limits_.max_err, over);
    if (over) {
      // Keep draining so the child never blocks on a full pipe.
      char buf[65536];
      while (::read(s_.err, buf, sizeof buf) > 0) {
      }
    }
    if (!open) close_fd(s_.err);
  }

  // Passes each complete line to the stop function once. For "one\nready\n" line_start_ goes from
  // 0 to 4 to 10; a line still lacking its newline waits for more output.
  void scan_lines() {
    if (!stop_) return;
    while (!stopped_) {
      size_t nl = out_.find('\n', line_start_);
      if (nl == std::string::npos) return;
      std::string_view line = std::string_view(out_).substr(line_start_, nl - line_start_);
      line_start_ = nl + 1;
      if ((*stop_)(line)) stopped_ = true;
    }
  }

  // The descriptors are non-blocking, so an empty pipe ends the reading even while a grandchild
  // holds its write end open.
  void drain() {
    if (s_.out >= 0 && !stopped_) read_out();
    if (s_.err >= 0) read_err();
  }

  detail::Spawned s_;
  // A view only: the caller's bytes must outlive the exchange.
  std::string_view input_;
  RunLimits limits_;
  // Null when the call came through run(), which turns line scanning off.
  const StopFn* stop_;
  int pidfd_ = -1;
  size_t written_ = 0, line_start_ = 0;
  std::string out_, err_;
  int status_ = 0;
  bool exited_ = false, timed_out_ = false, stopped_ = false, over_ = false;
};

core::Result<LineRunOutput> exchange(const std::vector<std::string>& argv,
                                     std::string_view input, std::chrono::milliseconds timeout,
                                     RunLimits limits, const StopFn* stop) {
  // Taken before the spawn, so starting the program counts against the time-out.
  auto deadline = Clock::now() + timeout;
  // Declared before ex and so destroyed after it, which keeps the guard in place for every write
  // feed() makes.
  detail::SigpipeGuard guard;
  auto s = detail::spawn(argv, {});
  if (!s) return s.take_error();
  Exchange ex(*s, input, limits, stop);
  return ex.go(argv[0], deadline);
}

}  // namespace

core::Result<RunOutput> run(const std::vector<std::string>& argv, std::string_view input,
                            std::chrono::milliseconds timeout, RunLimits limits) {
  auto r = exchange(argv, input, timeout, limits, nullptr);
  if (!r) return r.take_error();
  RunOutput o;
  o.status = r->status;
  o.out = std::move(r->out);
  o.err = std::move(r->err);
  o.timed_out = r->timed_out;
  return o;
}

core::Result<LineRunOutput> run_until_line(const std::vector<std::string>& argv,
                                           std::string_view input,
                                           std::chrono::milliseconds timeout,
                                           const std::function<bool(std::string_view)>& stop,
                                           RunLimits limits) {
  return exchange(argv, input, timeout, limits, &stop);
}

}  // namespace core::proc
