#include "gateway/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace gateway::http {
namespace {

std::string sys_error() { return std::strerror(errno); }

void set_timeout(int fd, int opt, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// One accepted socket. Its reader thread reads a head, hands the request
// out and sleeps until that request is finished.
struct Connection : ByteSource {
  int fd = -1;
  ServerLimits limits;
  std::string buf;  // received bytes not consumed yet
  std::size_t buf_pos = 0;

  std::mutex m;
  std::condition_variable cv;
  bool finished = false;  // the current request has been answered
  bool reusable = false;  // another request may follow on this socket

  core::Result<std::size_t> read_some(char* p, std::size_t n) override {
    if (buf_pos < buf.size()) {
      std::size_t k = std::min(n, buf.size() - buf_pos);
      std::memcpy(p, buf.data() + buf_pos, k);
      buf_pos += k;
      if (buf_pos == buf.size()) {
        buf.clear();
        buf_pos = 0;
      }
      return k;
    }
    while (true) {
      ssize_t r = ::recv(fd, p, n, 0);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return core::fail("the client stopped sending");
      return core::fail(sys_error());
    }
  }

  void finish(bool reuse) {
    std::lock_guard<std::mutex> g(m);
    finished = true;
    reusable = reuse;
    cv.notify_all();
  }
};

struct Request::Impl {
  std::shared_ptr<Connection> conn;
  RequestHead head;
  BodyReader body;
  bool answered = false;
  bool body_taken = false;
  bool continue_sent = false;

  Impl(std::shared_ptr<Connection> c, RequestHead h)
      : conn(std::move(c)), head(std::move(h)), body(*conn, head.content_length, head.chunked) {}
};

Request::Request(std::shared_ptr<Connection> conn, RequestHead head)
    : impl_(std::make_unique<Impl>(std::move(conn), std::move(head))) {}
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&& o) noexcept {
  if (this != &o) {
    if (impl_ && !impl_->answered) respond(Response{500, {}, {}});
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Request::~Request() {
  if (impl_ && !impl_->answered) respond(Response{500, {}, {}});
}

const std::string& Request::method() const { return impl_->head.method; }
const std::string& Request::target() const { return impl_->head.target; }
const std::vector<Header>& Request::headers() const { return impl_->head.headers; }

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : impl_->head.headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

core::Result<std::string> Request::read_body(std::size_t cap) {
  Impl& im = *impl_;
  if (im.answered) return core::fail("the request was already answered");
  if (im.body_taken) return core::fail("the body was already read");
  im.body_taken = true;
  bool fits = !im.head.content_length || *im.head.content_length <= cap;
  if (im.head.expect_continue && fits && !im.body.done()) {
    im.continue_sent = true;
    send_all(im.conn->fd, "HTTP/1.1 100 Continue\r\n\r\n");
  }
  return im.body.read_all(cap);
}

bool Request::body_over_cap() const { return impl_->body.over_cap(); }
bool Request::answered() const { return impl_->answered; }

void Request::respond(Response r) {
  Impl& im = *impl_;
  if (im.answered) return;
  im.answered = true;
  Connection& c = *im.conn;

  // A small body the handler never read is skipped so the socket can carry
  // the next request; anything else closes it after the answer.
  bool reuse = im.head.keep_alive;
  if (!im.body.done()) {
    bool client_waits = im.head.expect_continue && !im.continue_sent;
    std::optional<std::uint64_t> len = im.head.content_length;
    if (!im.body_taken && !client_waits && len && *len <= 65536) {
      char sink[4096];
      while (!im.body.done()) {
        auto n = im.body.read(sink, sizeof sink);
        if (!n.ok() || *n == 0) break;
      }
    }
    if (!im.body.done()) reuse = false;
  }

  std::string out;
  out.reserve(256 + r.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(r.status);
  out += ' ';
  out += reason_phrase(r.status);
  out += "\r\n";
  for (const auto& [k, v] : r.headers) {
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  bool bodyless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (!bodyless) {
    out += "Content-Length: ";
    out += std::to_string(r.body.size());
    out += "\r\n";
  }
  if (!reuse) out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodyless && im.head.method != "HEAD") out += r.body;
  if (!send_all(c.fd, out)) reuse = false;
  c.finish(reuse);
}

struct Server::State {
  int listen_fd = -1;
  ServerLimits limits;
  std::uint16_t port = 0;
  std::string ip;
  std::atomic<std::size_t> connections{0};

  std::mutex m;
  std::condition_variable cv;
  std::deque<Request> queue;
  bool closed = false;

  bool push(Request&& r) {
    std::lock_guard<std::mutex> g(m);
    if (closed) return false;
    queue.push_back(std::move(r));
    cv.notify_one();
    return true;
  }
};

namespace {

// Reads the next head into conn.buf. Returns its length, 0 when the peer
// left (or idled out) between requests, or an error for a bad head.
core::Result<std::size_t> read_head(Connection& c) {
  // Bytes left over from the previous request start the next one.
  if (c.buf_pos > 0) {
    c.buf.erase(0, c.buf_pos);
    c.buf_pos = 0;
  }
  set_timeout(c.fd, SO_RCVTIMEO, c.limits.idle_timeout_ms);
  while (true) {
    if (auto end = find_head_end(c.buf)) return *end;
    if (c.buf.size() > kMaxHeadBytes) return core::fail("request head too large");
    char tmp[8192];
    ssize_t n = ::recv(c.fd, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::size_t{0};
    c.buf.append(tmp, static_cast<std::size_t>(n));
  }
}

// After a last answer: stop sending, read and drop what the client still
// sends for a short while, so it sees our answer rather than a reset.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  set_timeout(fd, SO_RCVTIMEO, 200);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::size_t total = 0;
  char sink[16384];
  while (std::chrono::steady_clock::now() < until && total < (32u << 20)) {
    ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void serve_connection(std::shared_ptr<Server::State> s, std::shared_ptr<Connection> c) {
  bool clean = true;
  while (true) {
    auto head_len = read_head(*c);
    if (!head_len.ok() || *head_len == 0) {
      if (!head_len.ok()) {
        // Answered here: a request the gateway cannot even read.
        std::string body = "bad request: " + head_len.error();
        send_all(c->fd, "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                        "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        clean = false;
      }
      break;
    }
    auto head = parse_request_head(std::string_view(c->buf).substr(0, *head_len));
    c->buf_pos = *head_len;
    if (!head.ok()) {
      std::string body = "bad request: " + head.error();
      send_all(c->fd, "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      clean = false;
      break;
    }
    set_timeout(c->fd, SO_RCVTIMEO, c->limits.io_timeout_ms);
    {
      std::lock_guard<std::mutex> g(c->m);
      c->finished = false;
      c->reusable = false;
    }
    if (!s->push(Request(c, std::move(head.value())))) break;
    std::unique_lock<std::mutex> lk(c->m);
    c->cv.wait(lk, [&] { return c->finished; });
    if (!c->reusable) {
      clean = false;
      break;
    }
  }
  if (clean) {
    ::close(c->fd);
  } else {
    linger_close(c->fd);
  }
  c->fd = -1;
  s->connections.fetch_sub(1);
}

void accept_loop(std::shared_ptr<Server::State> s) {
  while (true) {
    int fd = ::accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      {
        std::lock_guard<std::mutex> g(s->m);
        if (s->closed) return;
      }
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    if (s->connections.fetch_add(1) >= s->limits.max_connections) {
      s->connections.fetch_sub(1);
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_timeout(fd, SO_SNDTIMEO, s->limits.io_timeout_ms);
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    c->limits = s->limits;
    try {
      std::thread(serve_connection, s, c).detach();
    } catch (const std::system_error&) {
      // No thread for it: drop the connection, keep accepting.
      ::close(fd);
      c->fd = -1;
      s->connections.fetch_sub(1);
    }
  }
}

core::Result<sockaddr_storage> parse_address(const std::string& address, socklen_t& len) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return core::fail("invalid socket address syntax");
  std::string host = address.substr(0, colon);
  std::string port_text = address.substr(colon + 1);
  if (port_text.empty() || port_text.size() > 5) return core::fail("invalid socket address syntax");
  unsigned port = 0;
  for (char ch : port_text) {
    if (ch < '0' || ch > '9') return core::fail("invalid socket address syntax");
    port = port * 10 + static_cast<unsigned>(ch - '0');
  }
  if (port > 65535) return core::fail("invalid socket address syntax");
  sockaddr_storage ss{};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) {
      return core::fail("invalid socket address syntax");
    }
    len = sizeof(sockaddr_in6);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return core::fail("invalid socket address syntax");
    len = sizeof(sockaddr_in);
  }
  return ss;
}

}  // namespace

Server::Server(std::shared_ptr<State> s) : s_(std::move(s)) {}

core::Result<std::unique_ptr<Server>> Server::listen(const std::string& address, ServerLimits limits) {
  socklen_t len = 0;
  auto addr = parse_address(address, len);
  if (!addr.ok()) return addr.take_error();
  int fd = ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::fail(sys_error());
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr.value()), len) != 0 || ::listen(fd, 256) != 0) {
    std::string e = sys_error();
    ::close(fd);
    return core::fail(e);
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  auto s = std::make_shared<State>();
  s->listen_fd = fd;
  s->limits = limits;
  char ip[INET6_ADDRSTRLEN] = {0};
  if (bound.ss_family == AF_INET) {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&bound);
    s->port = ntohs(a4->sin_port);
    inet_ntop(AF_INET, &a4->sin_addr, ip, sizeof ip);
  } else if (bound.ss_family == AF_INET6) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&bound);
    s->port = ntohs(a6->sin6_port);
    inet_ntop(AF_INET6, &a6->sin6_addr, ip, sizeof ip);
  }
  s->ip = ip;
  try {
    std::thread(accept_loop, s).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    return core::fail(std::string("starting the accept thread: ") + e.what());
  }
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

Server::~Server() {
  std::deque<Request> left;
  {
    std::lock_guard<std::mutex> g(s_->m);
    s_->closed = true;
    left.swap(s_->queue);
    s_->cv.notify_all();
  }
  left.clear();  // each answered with an empty 500
  ::shutdown(s_->listen_fd, SHUT_RDWR);
  ::close(s_->listen_fd);
}

std::uint16_t Server::port() const { return s_->port; }
std::string Server::ip() const { return s_->ip; }

std::optional<Request> Server::next() {
  std::unique_lock<std::mutex> lk(s_->m);
  s_->cv.wait(lk, [&] { return s_->closed || !s_->queue.empty(); });
  if (s_->queue.empty()) return std::nullopt;
  Request r = std::move(s_->queue.front());
  s_->queue.pop_front();
  return r;
}

}  // namespace gateway::http
