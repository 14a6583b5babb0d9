// The gateway's HTTP/1 server on the shared accept loop (core::net):
// each connection is served by one worker of the server's pool, which
// reads a head and calls the handler with the request on that thread.
//
// Limits: at most max_connections at once; at the cap the connection idle
// longest (waiting for a head) is dropped to admit a new one. A head must
// arrive whole within head_timeout_ms of the wait's start and a body within
// body_timeout_ms of its head, however the bytes trickle in.
//
// A `Request` belongs to whoever holds it; each connection carries one
// request at a time. A request destroyed without an answer (its handler
// failed) is answered with an empty 500. A refused answer (status 400 and
// up) never reads the body: it closes the connection. A success whose
// small body was left unread skips it; anything else closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/net/deadline.h"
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
  // How many headers of that name the request carries.
  std::size_t header_count(std::string_view name) const;

  // The whole body, at most `cap` bytes; a longer body fails with
  // over_cap_text(cap) and sets body_over_cap(). Read once.
  core::Result<std::string> read_body(std::size_t cap);
  bool body_over_cap() const;

  // Sends the one answer; write errors are ignored. A second call does
  // nothing.
  void respond(Response r);
  // As respond, then hands the body back, so that a caller sending large
  // answers can keep their memory for the next one.
  std::string respond_returning_body(Response r);
  bool answered() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct ServerLimits {
  std::size_t max_connections = 1024;
  int head_timeout_ms = 10000;  // a whole head, from the start of its wait
  int body_timeout_ms = 30000;  // a whole body, from its head
  int write_timeout_ms = 30000; // a whole answer
};

// Runs on the connection's worker; may keep or move the request.
using Handler = std::function<void(Request)>;

class Server {
 public:
  // Binds and listens on "HOST:PORT" (an IPv4 literal, or [IPv6]); port 0
  // lets the system choose. The error is the system's reason. Nothing is
  // accepted before serve.
  static core::Result<std::unique_ptr<Server>> listen(const std::string& address,
                                                      ServerLimits limits = {});
  ~Server();  // stop(5 s)

  std::uint16_t port() const;
  std::string ip() const;  // the bound address, e.g. "127.0.0.1"

  // Starts accepting; once only.
  core::Status serve(Handler handler);
  // Stops accepting, ends every connection and joins its threads by the
  // deadline. True when all were joined.
  bool stop(core::net::Deadline d);

  struct State;

 private:
  explicit Server(std::shared_ptr<State> s);
  std::shared_ptr<State> s_;
};

// The status line text of a code ("Not Found"); "" for unknown codes.
std::string_view reason_phrase(std::uint16_t status);

}  // namespace gateway::http
