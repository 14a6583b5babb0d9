#include "gateway/http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/net/acceptor.h"
#include "core/net/address.h"
#include "core/net/socket.h"

namespace gateway::http {
namespace {

using core::net::Deadline;
using std::chrono::milliseconds;

bool send_all(int fd, std::string_view bytes, Deadline d) { return core::net::write_all(fd, bytes, d).ok(); }

// Bodies up to this size are copied behind the head and sent in one write;
// a larger one (a page of many thousand lines) is sent from where it lies,
// right after the head, with the socket corked so both leave as one stream.
constexpr std::size_t kCopiedBody = 64 * 1024;

bool send_head_and_body(int fd, std::string_view head, std::string_view body, Deadline d) {
  int on = 1, off = 0;
  bool corked = ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
  bool sent = send_all(fd, head, d) && send_all(fd, body, d);
  if (corked) ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  return sent;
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

// One accepted socket. Its worker reads a head, hands the request to the
// handler and waits until that request is finished.
struct Connection : ByteSource {
  int fd = -1;
  ServerLimits limits;
  std::string buf;  // received bytes not consumed yet
  std::size_t buf_pos = 0;
  Deadline body_deadline = Deadline::never();  // set with each head

  std::mutex m;
  std::condition_variable_any cv;
  bool finished = false;  // the current request has been answered
  bool reusable = false;  // another request may follow on this socket

  Deadline write_deadline() const { return Deadline::after(milliseconds(limits.write_timeout_ms)); }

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
    auto r = core::net::read_some(fd, p, n, body_deadline);
    if (!r.ok() && r.kind() == core::ErrorKind::timeout) return core::fail(core::ErrorKind::timeout, "the client stopped sending");
    return r;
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

std::size_t Request::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const Header& h : impl_->head.headers) n += iequals(h.name, name) ? 1 : 0;
  return n;
}

core::Result<std::string> Request::read_body(std::size_t cap) {
  Impl& im = *impl_;
  if (im.answered) return core::fail("the request was already answered");
  if (im.body_taken) return core::fail("the body was already read");
  im.body_taken = true;
  bool fits = !im.head.content_length || *im.head.content_length <= cap;
  if (im.head.expect_continue && fits && !im.body.done()) {
    im.continue_sent = true;
    send_all(im.conn->fd, "HTTP/1.1 100 Continue\r\n\r\n", im.conn->write_deadline());
  }
  return im.body.read_all(cap);
}

bool Request::body_over_cap() const { return impl_->body.over_cap(); }
bool Request::answered() const { return impl_->answered; }

void Request::respond(Response r) { (void)respond_returning_body(std::move(r)); }

std::string Request::respond_returning_body(Response r) {
  Impl& im = *impl_;
  if (im.answered) return std::move(r.body);
  im.answered = true;
  Connection& c = *im.conn;

  // A small body the handler never read is skipped so the socket can carry
  // the next request; anything else closes it after the answer. A refusal
  // never reads it: a slow body must not hold the worker (or a slot of the
  // gateway) for a request that is turned away anyway.
  bool reuse = im.head.keep_alive;
  if (!im.body.done()) {
    bool client_waits = im.head.expect_continue && !im.continue_sent;
    std::optional<std::uint64_t> len = im.head.content_length;
    if (r.status < 400 && !im.body_taken && !client_waits && len && *len <= 65536) {
      char sink[4096];
      while (!im.body.done()) {
        auto n = im.body.read(sink, sizeof sink);
        if (!n.ok() || *n == 0) break;
      }
    }
    if (!im.body.done()) reuse = false;
  }

  std::string out;
  out.reserve(256 + (r.body.size() > kCopiedBody ? 0 : r.body.size()));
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
  const bool with_body = !bodyless && im.head.method != "HEAD";
  bool sent;
  if (with_body && r.body.size() > kCopiedBody) {
    sent = send_head_and_body(c.fd, out, r.body, c.write_deadline());
  } else {
    if (with_body) out += r.body;
    sent = send_all(c.fd, out, c.write_deadline());
  }
  if (!sent) reuse = false;
  c.finish(reuse);
  return std::move(r.body);
}

struct Server::State {
  core::net::UniqueFd listener;  // until serve hands it to the acceptor
  ServerLimits limits;
  std::uint16_t port = 0;
  std::string ip;
  Handler handler;
  std::unique_ptr<core::net::Acceptor> acceptor;
  std::mutex m;
};

namespace {

// Reads the next head into conn.buf. Returns its length, 0 when the peer
// left (or its time ran out) between requests, or an error for a bad head.
// The wait for a head is idle time: the connection may be dropped for a
// new one at the cap.
core::Result<std::size_t> read_head(Connection& c, core::net::Conn& conn) {
  // Bytes left over from the previous request start the next one.
  if (c.buf_pos > 0) {
    c.buf.erase(0, c.buf_pos);
    c.buf_pos = 0;
  }
  Deadline d = Deadline::after(milliseconds(c.limits.head_timeout_ms));
  conn.set_idle(true);
  while (true) {
    if (auto end = find_head_end(c.buf)) {
      conn.set_idle(false);
      return *end;
    }
    if (c.buf.size() > kMaxHeadBytes) return core::fail("request head too large");
    char tmp[8192];
    auto n = core::net::read_some(c.fd, tmp, sizeof tmp, d);
    if (!n.ok() || *n == 0) return std::size_t{0};
    c.buf.append(tmp, *n);
  }
}

// After a last answer: stop sending, read and drop what the client still
// sends for a short while, so it sees our answer rather than a reset.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  Deadline d = Deadline::after(std::chrono::seconds(2));
  std::size_t total = 0;
  char sink[16384];
  while (total < (32u << 20)) {
    auto n = core::net::read_some(fd, sink, sizeof sink, d);
    if (!n.ok() || *n == 0) break;
    total += *n;
  }
}

void refuse_head(int fd, const char* status_line, const std::string& why) {
  std::string body = "bad request: " + why;
  send_all(fd,
           std::string(status_line) + "\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
           Deadline::after(std::chrono::seconds(5)));
}

void serve_connection(Server::State& s, core::net::Conn& conn) {
  auto c = std::make_shared<Connection>();
  c->fd = conn.fd();
  c->limits = s.limits;
  bool clean = true;
  while (!conn.stop_token().stop_requested()) {
    auto head_len = read_head(*c, conn);
    if (!head_len.ok() || *head_len == 0) {
      if (!head_len.ok()) {
        // Answered here: a request the gateway cannot even read.
        refuse_head(c->fd, "HTTP/1.1 431 Request Header Fields Too Large", head_len.error());
        clean = false;
      }
      break;
    }
    auto head = parse_request_head(std::string_view(c->buf).substr(0, *head_len));
    c->buf_pos = *head_len;
    if (!head.ok()) {
      refuse_head(c->fd, "HTTP/1.1 400 Bad Request", head.error());
      clean = false;
      break;
    }
    c->body_deadline = Deadline::after(milliseconds(s.limits.body_timeout_ms));
    {
      std::lock_guard<std::mutex> g(c->m);
      c->finished = false;
      c->reusable = false;
    }
    s.handler(Request(c, std::move(head.value())));
    std::unique_lock<std::mutex> lk(c->m);
    if (!c->cv.wait(lk, conn.stop_token(), [&] { return c->finished; })) break;
    if (!c->reusable) {
      clean = false;
      break;
    }
  }
  if (!clean) linger_close(c->fd);
}

}  // namespace

Server::Server(std::shared_ptr<State> s) : s_(std::move(s)) {}

core::Result<std::unique_ptr<Server>> Server::listen(const std::string& address, ServerLimits limits) {
  // Literal addresses only: the gateway never binds by name.
  auto hp = core::net::parse_host_port(address);
  if (!hp.ok()) return hp.take_error();
  if (hp->host.find_first_not_of("0123456789.:abcdefABCDEF%") != std::string::npos) {
    return core::fail("invalid socket address syntax");
  }
  auto fd = core::net::listen_tcp(address);
  if (!fd.ok()) return fd.take_error();
  auto s = std::make_shared<State>();
  s->port = core::net::local_port(fd->get());
  s->ip = core::net::local_ip(fd->get());
  s->listener = std::move(fd.value());
  s->limits = limits;
  return std::unique_ptr<Server>(new Server(std::move(s)));
}

core::Status Server::serve(Handler handler) {
  std::lock_guard<std::mutex> g(s_->m);
  if (s_->acceptor || !s_->listener) return core::fail("the server is already serving");
  s_->handler = std::move(handler);
  core::net::AcceptOptions opts{.max_connections = s_->limits.max_connections, .evict_idle = true};
  State* st = s_.get();
  auto a = core::net::Acceptor::start(std::move(s_->listener), opts,
                                      [st](core::net::Conn& conn) { serve_connection(*st, conn); });
  if (!a.ok()) return a.take_error();
  s_->acceptor = std::move(a.value());
  return core::ok();
}

bool Server::stop(Deadline d) {
  std::lock_guard<std::mutex> g(s_->m);
  s_->listener.reset();
  return s_->acceptor ? s_->acceptor->stop(d) : true;
}

Server::~Server() { stop(Deadline::after(std::chrono::seconds(5))); }

std::uint16_t Server::port() const { return s_->port; }
std::string Server::ip() const { return s_->ip; }

}  // namespace gateway::http
