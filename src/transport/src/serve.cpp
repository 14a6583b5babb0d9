#include "transport/serve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace transport {

void log_to_stderr(const std::string& line) {
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

core::Status serve_stream(Reader& r, Writer& w, const std::vector<Key32>& allow,
                          const ServeConfig& cfg) {
  auto session = server_handshake(r, w, allow, cfg.identity);
  if (!session) return session.take_error();
  const Secured& keys = session->keys;
  for (std::uint64_t answer_seq = 1;; ++answer_seq) {
    auto f = read_frame(r);
    // Between operations a silent, closed or garbled stream is an ordinary
    // end of the session.
    if (!f) return core::ok();
    if (f->kind == kKindEnd) return core::ok();
    if (f->kind != kKindCell) return core::fail("expected a cell frame");
    Bytes aad = frame(kKindCell, f->seq, {});
    auto op = keys.open(f->seq, aad, f->payload);
    if (!op) return op.take_error();
    auto answer = cfg.handler(session->client_key, *op);
    if (!answer) return answer.take_error();
    auto cell = keys.seal(answer_seq, core::crypto::as_bytes(*answer));
    if (!cell) return cell.take_error();
    CORE_TRY(write_exact(w, *cell));
  }
}

namespace {

void set_timeouts(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// "host:port" or "[v6]:port" into its parts.
bool split_host_port(const std::string& text, std::string& host, std::string& port) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  return !host.empty();
}

struct AddrList {
  addrinfo* head = nullptr;
  ~AddrList() {
    if (head) freeaddrinfo(head);
  }
};

core::Result<int> resolve_and(const std::string& text, bool passive,
                              const std::function<int(const addrinfo*, int&)>& use) {
  std::string host, port;
  if (!split_host_port(text, host, port)) return core::fail("the address is not host:port");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (passive) hints.ai_flags = AI_PASSIVE;
  AddrList list;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list.head);
  if (rc != 0) return core::fail(gai_strerror(rc));
  int last_err = EADDRNOTAVAIL;
  for (const addrinfo* a = list.head; a != nullptr; a = a->ai_next) {
    int fd = use(a, last_err);
    if (fd >= 0) return fd;
  }
  return core::fail(io_reason(last_err));
}

}  // namespace

core::Status serve_conn(int fd, const std::vector<Key32>& allow, const ServeConfig& cfg) {
  set_timeouts(fd, cfg.io_timeout);
  int wfd = ::dup(fd);
  if (wfd < 0) {
    int e = errno;
    ::close(fd);
    return core::fail("socket: " + io_reason(e));
  }
  FdReader reader(fd);
  FdWriter writer(wfd);
  auto result = serve_stream(reader, writer, allow, cfg);
  ::close(wfd);
  ::close(fd);
  return result;
}

Listener::Listener(Listener&& o) noexcept
    : fd_(o.fd_), address_(std::move(o.address_)), stop_(std::move(o.stop_)) {
  o.fd_ = -1;
  o.stop_ = std::make_shared<std::atomic<bool>>(true);
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    address_ = std::move(o.address_);
    stop_ = std::move(o.stop_);
    o.fd_ = -1;
    o.stop_ = std::make_shared<std::atomic<bool>>(true);
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

int Listener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return -1;
}

void Listener::stop() {
  stop_->store(true);
  // Wakes a thread blocked in accept.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

core::Result<Listener> listen_tcp(const std::string& listen) {
  auto fd = resolve_and(listen, true, [](const addrinfo* a, int& err) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      err = errno;
      return -1;
    }
    int one = 1;
    (void)::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, a->ai_addr, a->ai_addrlen) != 0 || ::listen(s, 128) != 0) {
      err = errno;
      ::close(s);
      return -1;
    }
    return s;
  });
  if (!fd) return fd.context("listening on " + listen);
  return Listener(*fd, listen);
}

namespace {

// Connection threads. Every connection runs on a thread of its own; a
// thread whose connection ended waits a while for the next one before it
// ends. A freshly created thread can wait milliseconds for its first slice
// on a busy machine, while waking a parked one is as quick as any wake-up,
// and the handshake is latency-bound.
class ConnThreads : public std::enable_shared_from_this<ConnThreads> {
 public:
  using Job = std::function<void()>;

  // Throws std::system_error when no thread can be had.
  void run(Job job) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (idle_ > jobs_.size()) {
        jobs_.push_back(std::move(job));
        cv_.notify_one();
        return;
      }
    }
    auto self = shared_from_this();
    std::thread([self, job = std::move(job)]() mutable {
      job();
      job = nullptr;
      self->park();
    }).detach();
  }

 private:
  void park() {
    std::unique_lock<std::mutex> g(mu_);
    for (;;) {
      ++idle_;
      bool got = cv_.wait_for(g, std::chrono::seconds(30), [&] { return !jobs_.empty(); });
      --idle_;
      if (!got) return;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      g.unlock();
      job();
      job = nullptr;
      g.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
};

}  // namespace

void accept_loop(Listener& l, const std::vector<Key32>& allow, const ServeConfig& cfg) {
  auto threads = std::make_shared<ConnThreads>();
  while (!l.stopped()) {
    int fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (l.stopped()) return;
      // Skipped without a message; a short pause keeps a persistent error
      // (out of descriptors) from spinning the thread.
      if (errno != EINTR && errno != ECONNABORTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      threads->run([fd, allow, cfg] {
        auto r = serve_conn(fd, allow, cfg);
        if (!r) cfg.log("tovu-contact: transport: " + r.error());
      });
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection, keep accepting.
      ::close(fd);
    }
  }
}

core::Error serve(const std::string& listen, const std::vector<Key32>& allow,
                  const ServeConfig& cfg) {
  auto l = listen_tcp(listen);
  if (!l) return l.take_error();
  cfg.log("tovu-contact: transport listening on " + listen + " (" + std::to_string(allow.size()) +
          " pinned sender(s))");
  for (;;) accept_loop(*l, allow, cfg);
}

void start_direct_listener(const std::string& listen, std::vector<Key32> allow, ServeConfig cfg) {
  std::thread([listen, allow = std::move(allow), cfg = std::move(cfg)] {
    core::Error e = serve(listen, allow, cfg);
    cfg.log("tovu-contact: transport: " + e.text);
  }).detach();
}

core::Result<int> dial_tcp(const std::string& addr, std::chrono::milliseconds timeout) {
  auto fd = resolve_and(addr, false, [timeout](const addrinfo* a, int& err) {
    int s = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (s < 0) {
      err = errno;
      return -1;
    }
    // SO_SNDTIMEO also bounds a blocking connect on Linux.
    set_timeouts(s, timeout);
    if (::connect(s, a->ai_addr, a->ai_addrlen) != 0) {
      // A connect cut short by the send time-out reports EINPROGRESS.
      err = errno == EINPROGRESS ? ETIMEDOUT : errno;
      ::close(s);
      return -1;
    }
    int one = 1;
    (void)::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
  });
  if (!fd) return fd.context("connecting to " + addr);
  return *fd;
}

}  // namespace transport
