// Long-lived children, detached children and the PATH look-up.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "core/proc/proc.h"
#include "spawn.h"

namespace core::proc {

using detail::close_fd;

namespace detail {

// Blocks SIGPIPE for this thread and records whether one was already pending, so the destructor
// can tell the caller's signal from one raised under the guard. The mask belongs to the thread, so
// the guard must be destroyed on the thread that made it.
SigpipeGuard::SigpipeGuard() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &s, &old_);
  sigset_t p;
  sigpending(&p);
  was_pending_ = sigismember(&p, SIGPIPE) == 1;
}

// Takes away a SIGPIPE raised under the guard before the old mask returns; otherwise it would be
// delivered the moment it is unblocked. One that was pending beforehand is left for the caller.
SigpipeGuard::~SigpipeGuard() {
  if (!was_pending_) {
    sigset_t p;
    sigpending(&p);
    if (sigismember(&p, SIGPIPE) == 1) {
      sigset_t s;
      sigemptyset(&s);
      sigaddset(&s, SIGPIPE);
      timespec zero{0, 0};
      // The zero timeout collects the pending signal without waiting for another.
      sigtimedwait(&s, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace detail

// Sends the data in pieces and checks the time left before each. An error may come after part of
// the data was written, and the amount is not reported. Empty data succeeds even with a timeout of
// zero.
core::Status write_to_child(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  if (fd < 0) return core::fail("the pipe is closed");
  detail::SigpipeGuard guard;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!data.empty()) {
    // Rounded up, so 0.3 ms left becomes a wait of 1 ms and not a poll of 0 that would spin.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::fail("the child did not take its input in time");
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return core::fail(detail::errno_text(errno));
    // The check at the top of the loop then finds the time used up and reports it.
    if (r == 0) continue;
    // On the write end of a pipe, POLLERR means that no reader is left.
    if (p.revents & (POLLERR | POLLNVAL)) return core::fail("the child closed its input");
    // A pipe that polls writable has room for at least one page, so a
    // write of up to a page does not block even on a blocking descriptor.
    std::size_t n = std::min<std::size_t>(data.size(), 4096);
    ssize_t w = ::write(fd, data.data(), n);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w < 0) return core::fail(detail::errno_text(errno));
    data.remove_prefix(static_cast<std::size_t>(w));
  }
  return core::ok();
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), in_(o.in_), out_(o.out_), err_(o.err_), status_(o.status_) {
  // The source must give up the pid and descriptors, or its destructor would kill the child and
  // close the pipes that now belong here.
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
}

Child& Child::operator=(Child&& o) noexcept {
  // Without this test, assigning a Child to itself would kill its own process. For any other
  // source, the child held so far is killed and reaped before its fields are overwritten.
  if (this != &o) {
    kill();
    close_fds();
    pid_ = o.pid_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    status_ = o.status_;
    o.pid_ = -1;
    o.in_ = o.out_ = o.err_ = -1;
  }
  return *this;
}

Child::~Child() {
  kill();
  close_fds();
}

void Child::close_fds() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

int Child::kill() {
  // After the reaping this only repeats the stored status. Signalling the old pid could hit an
  // unrelated process that was given the same number.
  if (pid_ <= 0) return status_;
  detail::kill_group(pid_);
  status_ = detail::reap(pid_);
  pid_ = -1;
  return status_;
}

// Checks for an exit before looking at the clock, so even a timeout of zero collects a child that
// has already ended. Once reaped, further calls return the stored status.
core::Result<int> Child::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int pidfd = detail::open_pidfd(pid_);
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    // An error other than EINTR means there is no child left to wait for; it is treated as gone,
    // with status -1.
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      if (pidfd >= 0) ::close(pidfd);
      status_ = r == pid_ ? detail::decode_status(ws) : -1;
      pid_ = -1;
      return status_;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                             std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // The pidfd becomes readable when the child exits, so the wait ends at once. Without one, the
    // loop sleeps at most 10 ms between checks. Either way the waitpid above decides.
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    } else {
      ::usleep(static_cast<useconds_t>(std::min<long>(left.count(), 10) * 1000));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return kill();
}

core::Result<Child> start(const std::vector<std::string>& argv, Pipes pipes) {
  detail::SpawnMode mode;
  mode.pipe_in = pipes.in;
  mode.pipe_out = pipes.out;
  mode.pipe_err = pipes.err;
  // The caller uses these pipes with plain reads and writes, which are expected to block.
  mode.nonblocking = false;
  auto s = detail::spawn(argv, mode);
  if (!s) return s.take_error();
  Child c;
  c.pid_ = s->pid;
  c.in_ = s->in;
  c.out_ = s->out;
  c.err_ = s->err;
  return c;
}

core::Status spawn_detached(const std::vector<std::string>& argv) {
  detail::SpawnMode mode;
  mode.pipe_in = mode.pipe_out = mode.pipe_err = false;
  mode.new_session = true;
  auto s = detail::spawn(argv, mode);
  if (!s) return s.take_error();
  // Copied out because the reaper thread outlives this call and its locals.
  pid_t pid = s->pid;
  try {
    std::thread([pid] { detail::reap(pid); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child runs on and is reaped at our exit.
  }
  return core::ok();
}

std::optional<std::string> find_in_path(std::string_view name) {
  // Asks for a regular file because a directory can pass the X_OK test too.
  auto usable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (usable(p)) return p;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  // The fallback applies only when PATH is unset. A PATH that is set but empty counts as one empty
  // entry, the current directory.
  std::string_view path = env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t pos = 0;
  for (;;) {
    size_t colon = path.find(':', pos);
    // An empty entry means the current directory: "/a::/b" gives "/a", then "." and then "/b". The
    // last entry has no colon and runs to the end.
    std::string_view dir = path.substr(pos, colon == std::string_view::npos ? colon : colon - pos);
    std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
    candidate += '/';
    candidate += name;
    if (usable(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return std::nullopt;
}

}  // namespace core::proc
