/*
 * Answers HTTP requests on a loopback port from one background thread, one connection at a time.
 * For each connection the thread reads a request, records it under the mutex, asks the handler for
 * a reply and writes it. A request is therefore already in seen() when its reply goes out. A
 * connection that fails or ends before a full request has arrived is dropped without a record or a
 * reply.
 */
#include "testsupport/http_server.h"

#include <chrono>
#include <cstdlib>

#include "base/ascii.h"
#include "core/net/socket.h"

namespace testsupport {
namespace {

using core::net::Deadline;

bool read_request(int fd, SeenRequest& r) {
  std::string data;
  char buf[4096];
  // One deadline covers head and body together, so a slow client cannot hold the serving thread
  // longer by sending in small pieces.
  auto d = Deadline::after(std::chrono::seconds(10));
  std::size_t end;
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    auto n = core::net::read_some(fd, buf, sizeof buf, d);
    if (!n.ok() || *n == 0) return false;
    data.append(buf, *n);
  }
  r.head = data.substr(0, end);
  // Reads ignore message borders, so the first bytes of the body may have come with the head.
  std::string rest = data.substr(end + 4);
  auto sp1 = r.head.find(' '), sp2 = r.head.find(' ', sp1 + 1);
  r.method = r.head.substr(0, sp1);
  r.target = r.head.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t length = 0;
  std::string lower = base::ascii_lower(r.head);
  // The leading line break ties the match to the start of a header line, so "X-Content-Length:"
  // does not match. The 17 skips the matched text: 2 bytes of line break and 15 of
  // "content-length:".
  if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
    length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
  while (rest.size() < length) {
    auto n = core::net::read_some(fd, buf, sizeof buf, d);
    if (!n.ok() || *n == 0) return false;
    rest.append(buf, *n);
  }
  r.body = rest.substr(0, length);
  return true;
}

}  // namespace

HttpServer::HttpServer(std::function<Reply(const SeenRequest&)> handler) : handler_(std::move(handler)) {
  auto l = core::net::listen_tcp("127.0.0.1:0");
  if (!l.ok()) std::abort();
  listener_ = std::move(*l);
  port_ = core::net::local_port(listener_.get());
  // Started last, because serve() uses the listener at once.
  thread_ = std::jthread([this](std::stop_token st) { serve(st); });
}

HttpServer::~HttpServer() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

std::vector<SeenRequest> HttpServer::seen() const {
  std::lock_guard<std::mutex> g(mu_);
  return seen_;
}

void HttpServer::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    // The short deadline lets an idle loop notice a stop request within about 100 ms; the
    // destructor's join waits for that.
    auto conn = core::net::accept_tcp(listener_.get(), Deadline::after(std::chrono::milliseconds(100)));
    if (!conn.ok()) continue;
    SeenRequest r;
    if (!read_request(conn->get(), r)) continue;
    {
      std::lock_guard<std::mutex> g(mu_);
      seen_.push_back(r);
    }
    // Called without the lock, so a handler may itself call seen().
    Reply reply = handler_(r);
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " X\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n" + reply.body;
    (void)core::net::write_all(conn->get(), out, Deadline::after(std::chrono::seconds(10)));
  }
}

}  // namespace testsupport
