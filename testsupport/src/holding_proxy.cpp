/*
 * Relays IMAP between a client and a server over two TLS sessions, one thread per connection.
 * serve() reads each side in turn and cuts its stream into lines and literals with a Splitter, so
 * commands and answers are recognised only in lines. A client line that matches the armed text
 * gives its connection a tag to watch for; from the server's line with that tag on, nothing more
 * reaches the client. mu_ guards the armed text and the thread list, while the atomics stop_ and
 * epoch_ tell the connection threads to end.
 */
#include "testsupport/holding_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The literal a line announces at its end ("{12}" or "{12+}"), or 0.
std::size_t literal_at_end(const std::string& line) {
  // For "a1 APPEND x {12+}\r\n" the line end is cut, the text between the braces is "12+", the
  // plus goes and 12 is returned. "{0}" also gives 0, which is harmless as no bytes follow it.
  std::size_t end = line.size();
  while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r')) --end;
  if (end == 0 || line[end - 1] != '}') return 0;
  std::size_t open = line.rfind('{', end - 1);
  if (open == std::string::npos) return 0;
  std::string n = line.substr(open + 1, end - 1 - open - 1);
  if (!n.empty() && n.back() == '+') n.pop_back();
  if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::strtoull(n.c_str(), nullptr, 10);
}

// One direction's stream cut into lines and literal bytes, in order.
struct Splitter {
  std::string line;
  // Literal bytes still to come; both this and the unfinished line carry over from one feed() to
  // the next.
  std::size_t literal = 0;
  // Calls unit(bytes, is_line) for each complete piece of `data`.
  template <class Fn>
  void feed(const char* data, std::size_t n, Fn&& unit) {
    std::size_t i = 0;
    while (i < n) {
      // Literal bytes are handed on as they arrive, in pieces if need be, so message text that
      // looks like a command or a tagged answer is never examined as a line. "x {3}\r\nabc\r\n"
      // gives the line "x {3}\r\n", the literal "abc" and the line "\r\n".
      if (literal > 0) {
        std::size_t k = std::min(literal, n - i);
        unit(std::string(data + i, k), false);
        literal -= k;
        i += k;
        continue;
      }
      const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', n - i));
      if (!nl) {
        // A line without its newline is kept back until the rest comes, since it can only be
        // matched whole.
        line.append(data + i, n - i);
        return;
      }
      line.append(data + i, static_cast<std::size_t>(nl - (data + i)) + 1);
      i = static_cast<std::size_t>(nl - data) + 1;
      std::string whole = std::move(line);
      line.clear();
      literal = literal_at_end(whole);
      unit(whole, true);
    }
  }
};

bool write_all(SSL* ssl, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    int n = SSL_write(ssl, bytes.data() + off, static_cast<int>(bytes.size() - off));
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    int e = SSL_get_error(ssl, n);
    if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return false;
    // `off` has not moved, so the next round repeats SSL_write with the same bytes and length, as
    // OpenSSL requires after such an error.
    pollfd p{SSL_get_fd(ssl), static_cast<short>(e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
    (void)::poll(&p, 1, 100);
  }
  return true;
}

// Takes a dotted IPv4 address, as no name is looked up. The caller owns the descriptor; -1 means
// the connection was refused or failed.
int connect_to(const std::string& host, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

HoldingProxy::HoldingProxy(std::string host, std::uint16_t port, std::string cert_pem, std::string key_pem)
    : host_(std::move(host)), cert_(std::move(cert_pem)), key_(std::move(key_pem)), upstream_port_(port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays 0, so the system picks a free one and getsockname() below tells which.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(listen_fd_);
    // ok() reads this value; no accept thread is started in that case.
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HoldingProxy::~HoldingProxy() {
  stop_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  // The acceptor ends first, so no thread can be added to threads_ once the list is taken.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> ts;
  {
    std::lock_guard<std::mutex> g(mu_);
    ts.swap(threads_);
  }
  // Joined without mu_ held: a connection thread may need it in take_if_armed() before it can end,
  // and would wait forever.
  for (auto& t : ts) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void HoldingProxy::arm(std::string text) {
  std::lock_guard<std::mutex> g(mu_);
  needle_ = lower(std::move(text));
  held_ = false;
}

void HoldingProxy::drop_all() {
  {
    std::lock_guard<std::mutex> g(mu_);
    needle_.clear();
  }
  // Connections compare this number with the one they started under and close by themselves, so
  // they may outlive this call briefly.
  ++epoch_;
  held_ = false;
}

bool HoldingProxy::take_if_armed(const std::string& line) {
  std::lock_guard<std::mutex> g(mu_);
  if (needle_.empty() || lower(line).find(needle_) == std::string::npos) return false;
  // Cleared under the same lock as the test, so one arm() catches one command even with several
  // connections open.
  needle_.clear();
  return true;
}

void HoldingProxy::accept_loop() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 100 ms limit lets the loop notice stop_ when no client comes.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> g(mu_);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void HoldingProxy::serve(int client_fd) {
  const std::uint64_t epoch = epoch_.load();
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* c = nullptr;
  SSL* s = nullptr;
  int server_fd = -1;
  // Every way out of serve() goes through here. Freeing an SSL does not close the descriptor given
  // to SSL_set_fd, so both sockets are closed separately.
  auto done = [&] {
    if (c) SSL_free(c);
    if (s) SSL_free(s);
    SSL_CTX_free(sctx);
    SSL_CTX_free(cctx);
    ::close(client_fd);
    if (server_fd >= 0) ::close(server_fd);
  };
  if (SSL_CTX_use_certificate_chain_file(sctx, cert_.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(sctx, key_.c_str(), SSL_FILETYPE_PEM) != 1)
    return done();
  c = SSL_new(sctx);
  SSL_set_fd(c, client_fd);
  if (SSL_accept(c) != 1) return done();
  server_fd = connect_to(host_, upstream_port_);
  if (server_fd < 0) return done();
  s = SSL_new(cctx);
  SSL_set_fd(s, server_fd);
  if (SSL_connect(s) != 1) return done();
  ::fcntl(client_fd, F_SETFL, ::fcntl(client_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(server_fd, F_SETFL, ::fcntl(server_fd, F_GETFL) | O_NONBLOCK);

  // The handshakes above ran on blocking sockets; from here on they do not block, so that pump()
  // can read a side until it is empty and then turn to the other.
  Splitter from_client, from_server;
  std::string hold_tag;  // the tag whose answer is held
  bool holding = false;
  char buf[16384];
  // One pass over a side: what it has is read and handed on.
  auto pump = [&](SSL* from, SSL* to, Splitter& split, bool client_side) {
    for (;;) {
      int n = SSL_read(from, buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(from, n);
        // Wanting more input just means this side is drained; a closed or broken session returns
        // false and ends the connection.
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
      }
      bool ok = true;
      split.feed(buf, static_cast<std::size_t>(n), [&](const std::string& unit, bool is_line) {
        if (!ok) return;
        if (client_side && is_line && hold_tag.empty()) {
          // With "uid move" armed, "a7 UID MOVE 5 x" is matched without its tag and sets hold_tag
          // to "a7 ". The space keeps "a70 OK" from passing for its answer. The tag is noted
          // before the command is forwarded, so the answer cannot come first.
          std::size_t sp = unit.find(' ');
          if (sp != std::string::npos && take_if_armed(unit.substr(sp + 1))) hold_tag = unit.substr(0, sp) + " ";
        }
        if (!client_side && is_line && !hold_tag.empty() && unit.rfind(hold_tag, 0) == 0) {
          holding = true;
          held_ = true;
        }
        // Server bytes are still read but dropped, while the client's go on to the server.
        // Untagged lines sent before the tagged answer have already passed.
        if (!client_side && holding) return;  // the server has acted; the client never hears
        ok = write_all(to, unit);
      });
      if (!ok) return false;
    }
  };
  while (!stop_ && epoch_.load() == epoch) {
    pollfd p[2] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}};
    // OpenSSL may hold decrypted bytes that poll() cannot see on the socket, so SSL_pending is
    // asked first. The 100 ms limit bounds how long stop_ or a new epoch goes unnoticed here.
    bool ready = SSL_pending(c) > 0 || SSL_pending(s) > 0 || ::poll(p, 2, 100) > 0;
    if (!ready) continue;
    if (!pump(c, s, from_client, true)) break;
    if (!pump(s, c, from_server, false)) break;
  }
  return done();
}

}  // namespace testsupport
