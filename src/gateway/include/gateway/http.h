// The gateway's HTTP/1 server: a listener on blocking POSIX sockets that
// hands out one request at a time and takes one answer per request.
//
// Threads: the server runs its own acceptor and one reader thread per
// connection; `Server::next` may be called from one thread (the gateway's
// accept loop). A `Request` belongs to whoever holds it and may be moved to
// another thread; each connection carries one request at a time, so its
// next request is read only after the current one is answered.
//
// A request destroyed without an answer (its handler failed) is answered
// with an empty 500. A body left partly unread closes the connection after
// the answer, so no stray bytes are taken for a next request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "gateway/http_parse.h"

namespace gateway::http {

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::string body;                                          // sent with its length
};

struct Connection;

class Request {
 public:
  Request(std::shared_ptr<Connection> conn, RequestHead head);
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  ~Request();  // unanswered: empty 500

  const std::string& method() const;
  const std::string& target() const;
  const std::vector<Header>& headers() const;
  // First header of that name (ASCII case ignored), or nothing.
  std::optional<std::string_view> header(std::string_view name) const;

  // The whole body, at most `cap` bytes; a longer body fails with
  // over_cap_text(cap) and sets body_over_cap(). Read once.
  core::Result<std::string> read_body(std::size_t cap);
  bool body_over_cap() const;

  // Sends the one answer; write errors are ignored. A second call does
  // nothing.
  void respond(Response r);
  bool answered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ServerLimits {
  std::size_t max_connections = 1024;  // further connections are closed at once
  int idle_timeout_ms = 30000;         // waiting for a request head
  int io_timeout_ms = 30000;           // a body read or an answer write stalling
};

class Server {
 public:
  // Binds and listens on "HOST:PORT" (an IPv4 literal, or [IPv6]); port 0
  // lets the system choose. The error is the system's reason.
  static core::Result<std::unique_ptr<Server>> listen(const std::string& address,
                                                      ServerLimits limits = {});
  ~Server();  // stops accepting; requests already handed out stay valid

  std::uint16_t port() const;
  std::string ip() const;  // the bound address, e.g. "127.0.0.1"

  // The next request, blocking; nothing once the server is shut down.
  std::optional<Request> next();

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// The status line text of a code ("Not Found"); "" for unknown codes.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace gateway::http
