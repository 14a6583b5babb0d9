#include "core/net/acceptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <list>
#include <map>
#include <string>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/net/pool.h"
#include "core/net/socket.h"

namespace core::net {

struct Conn::Entry {
  int fd = -1;
  std::string addr;  // the peer's address bytes, without the port
  std::atomic<bool> idle{false};
  std::atomic<Deadline::Clock::rep> idle_since{0};
  bool evicted = false;  // guarded by the acceptor's lock
};

void Conn::set_idle(bool idle) {
  if (idle) e_->idle_since.store(Deadline::Clock::now().time_since_epoch().count());
  e_->idle.store(idle);
}

namespace {

// The peer's address without its port, as bytes: the key of the
// per-address count.
std::string address_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
  }
  if (a.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
    return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), sizeof v6.sin6_addr);
  }
  return {};
}

}  // namespace

struct Acceptor::State {
  AcceptOptions opts;
  ConnHandler handler;
  UniqueFd listener;
  UniqueFd wake;  // an eventfd written once to stop the accept thread
  std::unique_ptr<WorkerPool> pool;
  std::thread accept_thread;

  std::mutex m;
  std::list<std::shared_ptr<Conn::Entry>> live;
  std::size_t counted = 0;  // live connections not evicted
  std::map<std::string, std::size_t> per_addr;  // live connections by peer address

  void unlist_addr(const std::string& addr) {
    if (!opts.max_per_address) return;
    auto it = per_addr.find(addr);
    if (it != per_addr.end() && --it->second == 0) per_addr.erase(it);
  }
  bool stopping = false;
  bool stopped = false;

  // At the cap: shuts down the connection idle longest. Called with m held.
  bool evict_one() {
    std::shared_ptr<Conn::Entry> oldest;
    for (const auto& e : live) {
      if (e->evicted || !e->idle.load()) continue;
      if (!oldest || e->idle_since.load() < oldest->idle_since.load()) oldest = e;
    }
    if (!oldest) return false;
    oldest->evicted = true;
    --counted;
    ::shutdown(oldest->fd, SHUT_RDWR);
    return true;
  }

  void admit(std::shared_ptr<State> self, UniqueFd fd, std::string addr) {
    auto entry = std::make_shared<Conn::Entry>();
    entry->fd = fd.get();
    entry->addr = std::move(addr);
    // Nothing has been asked on a fresh connection yet: it counts as idle
    // from its accept, even before its worker runs.
    entry->idle_since.store(Deadline::Clock::now().time_since_epoch().count());
    entry->idle.store(true);
    std::list<std::shared_ptr<Conn::Entry>>::iterator it;
    {
      std::lock_guard<std::mutex> g(m);
      if (stopping) return;
      if (opts.max_per_address && per_addr[entry->addr] >= opts.max_per_address) {
        if (per_addr[entry->addr] == 0) per_addr.erase(entry->addr);
        return;
      }
      if (counted >= opts.max_connections && !(opts.evict_idle && evict_one())) return;
      it = live.insert(live.end(), entry);
      ++counted;
      if (opts.max_per_address) ++per_addr[entry->addr];
    }
    // The descriptor moves into the job; it is unlisted before it closes,
    // so stop() never shuts down a number that was reused.
    auto owned = std::make_shared<UniqueFd>(std::move(fd));
    auto job = [self, entry, it, owned](std::stop_token st) {
      Conn c(entry->fd, st, entry);
      self->handler(c);
      std::lock_guard<std::mutex> g(self->m);
      if (!entry->evicted) --self->counted;
      self->unlist_addr(entry->addr);
      self->live.erase(it);
      owned->reset();
    };
    bool taken = pool->submit(job);
    // A finished or evicted connection is uncounted a moment before its
    // worker is back in the pool; a slot was free, so wait a little for
    // that worker rather than refuse.
    for (int i = 0; !taken && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      taken = pool->submit(job);
    }
    if (!taken) {
      // No worker for it: closed at once.
      std::lock_guard<std::mutex> g(m);
      if (!entry->evicted) --counted;
      unlist_addr(entry->addr);
      live.erase(it);
      owned->reset();
    }
  }

  void loop(std::shared_ptr<State> self) {
    pollfd p[2] = {{listener.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (true) {
      p[0].revents = p[1].revents = 0;
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!(p[0].revents & POLLIN)) continue;
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      int fd = ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: pause without spinning, still wakeable.
          pollfd w{wake.get(), POLLIN, 0};
          if (::poll(&w, 1, 50) > 0) return;
        }
        continue;
      }
      UniqueFd conn(fd);
      int one = 1;
      (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      admit(self, std::move(conn), address_of(peer));
    }
  }
};

core::Result<std::unique_ptr<Acceptor>> Acceptor::start(UniqueFd listener, AcceptOptions opts,
                                                        ConnHandler handler) {
  int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) return failure(errno);
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return failure(errno);
  auto s = std::make_shared<State>();
  s->opts = opts;
  s->handler = std::move(handler);
  s->listener = std::move(listener);
  s->wake = std::move(wake);
  // Evicted connections keep their thread for a moment while they wind
  // down, so eviction needs a little headroom above the cap.
  std::size_t threads = opts.max_connections + (opts.evict_idle ? opts.max_connections / 4 + 16 : 0);
  s->pool = std::make_unique<WorkerPool>(threads);
  std::unique_ptr<Acceptor> a(new Acceptor());
  a->port_ = local_port(s->listener.get());
  try {
    s->accept_thread = std::thread([s] { s->loop(s); });
  } catch (const std::system_error& e) {
    return core::fail(std::string("starting the accept thread: ") + e.what());
  }
  a->s_ = std::move(s);
  return a;
}

Acceptor::~Acceptor() {
  if (s_) stop(Deadline::after(std::chrono::seconds(5)));
}

std::size_t Acceptor::connections() const {
  std::lock_guard<std::mutex> g(s_->m);
  return s_->counted;
}

bool Acceptor::stop(Deadline d) {
  {
    std::lock_guard<std::mutex> g(s_->m);
    if (s_->stopped) return true;
    s_->stopping = true;
  }
  std::uint64_t one = 1;
  (void)!::write(s_->wake.get(), &one, sizeof one);
  if (s_->accept_thread.joinable()) s_->accept_thread.join();
  s_->listener.reset();
  {
    std::lock_guard<std::mutex> g(s_->m);
    for (const auto& e : s_->live) ::shutdown(e->fd, SHUT_RDWR);
  }
  bool all = s_->pool->stop(d);
  std::lock_guard<std::mutex> g(s_->m);
  s_->stopped = true;
  return all;
}

}  // namespace core::net
