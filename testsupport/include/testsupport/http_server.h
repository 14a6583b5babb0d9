// A small HTTP/1.1 server on 127.0.0.1 for tests of outgoing requests: one
// connection at a time, one request per connection, answered by a handler
// the test gives. It records every request it saw.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/net/fd.h"

namespace testsupport {

struct SeenRequest {
  std::string method, target, head, body;  // head: the header lines as sent
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class HttpServer {
 public:
  explicit HttpServer(std::function<Reply(const SeenRequest&)> handler);
  ~HttpServer();  // stops and joins
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<SeenRequest> seen() const;

 private:
  void serve(std::stop_token stop);

  std::function<Reply(const SeenRequest&)> handler_;
  core::net::UniqueFd listener_;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
  std::jthread thread_;
};

}  // namespace testsupport
