#include "tovu_app/lifecycle.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <system_error>
#include <thread>

#include "core/net/fd.h"
#include "core/net/socket.h"
#include "tovu_app/periodic.h"

namespace tovu_app {

struct Signals::State {
  std::function<void(int)> on_signal;
  core::net::UniqueFd read_end;
  std::thread thread;
};

namespace {

// The write end of the signal pipe. A handler may only do
// async-signal-safe things: it writes the signal number and returns.
std::atomic<int> g_signal_pipe{-1};

void on_shutdown_signal(int sig) {
  int fd = g_signal_pipe.load();
  unsigned char b = static_cast<unsigned char>(sig);
  if (fd >= 0) (void)!::write(fd, &b, 1);
}

}  // namespace

core::Result<std::unique_ptr<Signals>> Signals::start(std::function<void(int)> on_signal) {
  // Libraries may have started threads of their own before main, so the
  // signals are caught (into a pipe) rather than blocked for sigwait.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return core::fail("the signal pipe: " + core::net::reason(errno));
  auto st = std::make_shared<State>();
  st->on_signal = std::move(on_signal);
  st->read_end.reset(fds[0]);
  g_signal_pipe.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_shutdown_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGTERM, &sa, nullptr) != 0 || ::sigaction(SIGINT, &sa, nullptr) != 0) {
    return core::fail("catching the shutdown signals: " + core::net::reason(errno));
  }
  try {
    st->thread = std::thread([st] {
      while (true) {
        unsigned char b = 0;
        ssize_t n = ::read(st->read_end.get(), &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 0) return;  // 0: the destructor's wake-up
        st->on_signal(b);
      }
    });
  } catch (const std::system_error& e) {
    return core::fail(std::string("starting the signal thread: ") + e.what());
  }
  std::unique_ptr<Signals> out(new Signals());
  out->s_ = std::move(st);
  return out;
}

Signals::~Signals() {
  unsigned char zero = 0;
  int fd = g_signal_pipe.load();
  if (fd >= 0) (void)!::write(fd, &zero, 1);
  s_->thread.join();
}

void shut_down(Started& s, core::net::Deadline d) {
  s.gateway.stop(d);
  if (s.stop_direct) s.stop_direct(d);
  stop_modules(s, d);  // the relay role first: it started last
  s.periodic.clear();  // each jthread is asked to stop and joined
  if (!s.app) return;
  // A holder that outlived the modules' deadline (a route's sync, say) gets
  // a little longer; past that the store is left as its log has it, which
  // the next start recovers, rather than closed under the holder.
  auto held = s.app->store.lock_until(std::max(d.when(), core::net::Deadline::Clock::now() + kStoreLockGrace));
  if (!held) {
    std::cerr << "tovu-contact: the store was still in use at shutdown; it is left for the next start to recover\n";
    return;
  }
  // The close folds a long log as the checkpoint thread would, so a log
  // that grew since its last period is not left for the next start.
  if (!held->poisoned()) fold_log(**held, kCheckpointThreshold, std::cerr);
  // Held as long as s: a thread that outlived its deadline waits on the
  // store lock instead of reaching a closed store.
  s.closed_store = std::make_unique<shell::Locked<atrest::AtRest>::Guard>(std::move(*held));
  atrest::AtRest closing = std::move(**s.closed_store);
  (void)closing;  // closed here: synced, clean marker, lock removed
}

}  // namespace tovu_app
