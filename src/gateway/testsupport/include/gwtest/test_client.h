// A tiny blocking HTTP/1.1 client for the gateway's tests: raw request
// bytes out, one parsed answer back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace gwtest {

struct Answer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
  int count(const std::string& name) const {
    int n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), name.c_str()) == 0;
    return n;
  }
};

inline int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

inline bool send_bytes(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer (Content-Length framed, or to the close).
inline std::optional<Answer> read_answer(int fd, bool head_only = false) {
  std::string buf;
  char tmp[65536];
  std::size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return std::nullopt;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  Answer a;
  std::string head = buf.substr(0, head_end);
  std::string rest = buf.substr(head_end + 4);
  std::size_t eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  a.status = std::stoi(status_line.substr(9, 3));
  std::size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    std::size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    std::size_t c = line.find(':');
    std::string v = line.substr(c + 1);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    a.headers.emplace_back(line.substr(0, c), v);
    pos = e + 2;
  }
  if (head_only || a.status == 204 || a.status == 100) return a;
  auto len = a.header("Content-Length");
  if (len) {
    std::size_t want = std::stoul(*len);
    // Read straight into the body: a page of many megabytes is not copied
    // again, so the benchmarks time the gateway rather than this client.
    rest.reserve(want);
    while (rest.size() < want) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      rest.append(tmp, static_cast<std::size_t>(n));
    }
    rest.resize(want);
    a.body = std::move(rest);
  } else {
    while (true) {
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      rest.append(tmp, static_cast<std::size_t>(n));
    }
    a.body = rest;
  }
  return a;
}

// One request on a fresh connection.
inline std::optional<Answer> roundtrip(std::uint16_t port, const std::string& raw) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  send_bytes(fd, raw);
  auto a = read_answer(fd, raw.rfind("HEAD ", 0) == 0);
  ::close(fd);
  return a;
}

// The port the requests below name in their Host header (the gateway
// answers only to its own address); each fixture sets it.
inline std::uint16_t host_port = 0;
inline std::string host_line() { return "Host: 127.0.0.1:" + std::to_string(host_port) + "\r\n"; }

inline std::string get_req(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\n" + host_line() + extra + "\r\n";
}

inline std::string post_req(const std::string& target, const std::string& body, const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\n" + host_line() + "Content-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

}  // namespace gwtest
