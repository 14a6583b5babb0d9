/*
 * Starts a program with its standard streams on pipes or /dev/null, and holds the small helpers
 * that signal, reap and decode it afterwards. spawn() checks the arguments, opens the pipes, lists
 * what the child does before its exec, and hands our pipe ends to the caller in a Spawned. From
 * then on the caller owns those descriptors and the pid, and must reap the child. On failure the
 * local Pipe objects close what was opened.
 */
#include "spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/ascii.h"
#include "base/os_error.h"

extern char** environ;

namespace core::proc::detail {

// Lower-cased to follow a colon, as in "cannot start x: no such file or directory."
std::string errno_text(int err) { return base::lower_first(base::os_error_text(err)); }

// Resetting to -1 makes a second close harmless; otherwise it could hit a reused number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  // A kernel without the call makes this -1 as well, so callers need one fallback for both cases.
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  return -1;
#endif
}

int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // SIGTERM is 15 and gives 143.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

void kill_group(pid_t pid) {
  // kill() with 0 signals our own process group, and with -1 every process we may signal.
  if (pid <= 0) return;
  // The group id is the child's pid (we made it the leader); the second
  // call covers a child that left its group.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

int reap(pid_t pid) {
  int ws = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &ws, 0);
    if (r == pid) return decode_status(ws);
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

namespace {

// Descriptors 0..2 may be free in a daemon-like parent; a pipe end landing
// there would be clobbered by the child's own dup2 calls.
int lift(int fd) {
  // With descriptor 0 free, pipe2 may return 0 as the read end; it is moved to 3 or above.
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    close_fd(r);
    close_fd(w);
  }
  bool open() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    r = lift(p[0]);
    w = lift(p[1]);
    return r >= 0 && w >= 0;
  }
};

// Affects our end alone: the two ends of a pipe carry separate flags, so the child keeps ordinary
// blocking streams.
void set_nonblocking(int fd) {
  if (fd < 0) return;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

struct Actions {
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t at;
  Actions() {
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&at);
  }
  ~Actions() {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&at);
  }
};

}  // namespace

core::Result<Spawned> spawn(const std::vector<std::string>& argv, SpawnMode mode) {
  if (argv.empty() || argv[0].empty()) return core::fail("no program to start.");
  for (const auto& a : argv) {
    // The program would see such an argument cut short: "a\0b" as "a".
    if (a.find('\0') != std::string::npos)
      return core::fail("cannot start " + argv[0] + ": an argument holds a NUL byte.");
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  Pipe in, out, err;
  if ((mode.pipe_in && !in.open()) || (mode.pipe_out && !out.open()) ||
      (mode.pipe_err && !err.open())) {
    return core::fail("cannot start " + argv[0] + ": " + errno_text(errno) + ".");
  }

  Actions a;
  auto wire = [&](int child_fd, int target, int null_flags) {
    if (child_fd >= 0) {
      // dup2 leaves the target without close-on-exec, so 0 to 2 survive the exec while the pipe
      // ends do not.
      posix_spawn_file_actions_adddup2(&a.fa, child_fd, target);
    } else {
      posix_spawn_file_actions_addopen(&a.fa, target, "/dev/null", null_flags, 0);
    }
  };
  wire(mode.pipe_in ? in.r : -1, 0, O_RDONLY);
  wire(mode.pipe_out ? out.w : -1, 1, O_WRONLY);
  wire(mode.pipe_err ? err.w : -1, 2, O_WRONLY);
  // Nothing of ours (sockets, store files, other children's pipes) leaks in.
  posix_spawn_file_actions_addclosefrom_np(&a.fa, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child would inherit our blocked SIGPIPE, and ignored signals stay ignored across exec;
  // both are reset.
  posix_spawnattr_setsigmask(&a.at, &none);
  posix_spawnattr_setsigdefault(&a.at, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (mode.new_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means the child's own pid, which kill_group() relies on. A new session makes the
    // child group leader too.
    posix_spawnattr_setpgroup(&a.at, 0);
  }
  posix_spawnattr_setflags(&a.at, flags);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0].c_str(), &a.fa, &a.at, cargv.data(), environ);
  // posix_spawnp returns the error number, so rc is used and not errno.
  if (rc != 0) return core::fail("cannot start " + argv[0] + ": " + errno_text(rc) + ".");

  Spawned s;
  s.pid = pid;
  // While we held a write end of the child's output, reading it could not reach end of file.
  close_fd(in.r);
  close_fd(out.w);
  close_fd(err.w);
  // The swap leaves -1 in the Pipe, so its destructor does not close what the caller now owns.
  std::swap(s.in, in.w);
  std::swap(s.out, out.r);
  std::swap(s.err, err.r);
  if (mode.nonblocking) {
    set_nonblocking(s.in);
    set_nonblocking(s.out);
    set_nonblocking(s.err);
  }
  return s;
}

}  // namespace core::proc::detail
