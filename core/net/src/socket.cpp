/*
 * Opens TCP sockets for listening, accepting and dialling, moves bytes over them, and turns errno
 * values into the errors callers see. listen_tcp and dial_tcp both get their candidates from
 * resolve and go through them in order until one works. The waits go through wait_for, which
 * leaves its cause in errno, so the caller passes errno straight to failure. Sockets from dial_tcp
 * are handed out blocking, which is why read_some and write_all ask for MSG_DONTWAIT on each call
 * and let the deadline decide how long to wait.
 */
#include "core/net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>

#include "core/net/address.h"
#include "base/os_error.h"

namespace core::net {
namespace {

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};
using AddrList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Splits the address into host and port before the lookup, so a malformed address fails with the
// parser's error and never reaches getaddrinfo. The returned list owns its nodes: pointers into it
// die with it.
core::Result<AddrList> resolve(const std::string& address, bool passive) {
  auto hp = parse_host_port(address);
  if (!hp.ok()) return hp.take_error();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* head = nullptr;
  std::string port = std::to_string(hp->port);
  int rc = ::getaddrinfo(hp->host.c_str(), port.c_str(), &hints, &head);
  // EAI_SYSTEM means the real cause is in errno; the other codes have a text of their own in
  // gai_strerror.
  if (rc != 0) return core::fail(core::ErrorKind::not_found, rc == EAI_SYSTEM ? reason(errno) : gai_strerror(rc));
  return AddrList(head);
}

// Turns Nagle's algorithm off so that small writes leave at once. The result is dropped because
// the connection still works without the option.
void set_nodelay(int fd) {
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Waits until fd is ready for `events`; false with errno = ETIMEDOUT when
// the deadline passes first.
bool wait_for(int fd, short events, Deadline d) {
  pollfd p{fd, events, 0};
  while (true) {
    // The deadline is asked again on each turn, so a signal that interrupts poll does not start
    // the wait afresh.
    int r = ::poll(&p, 1, d.poll_ms());
    // Also true when poll reports only an error or hang-up. Readiness means the next call has an
    // answer, not that it will succeed.
    if (r > 0) return true;
    if (r == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// Connects in non-blocking mode so that the deadline, not the kernel's own connect timeout, bounds
// the wait.
core::Result<UniqueFd> connect_one(const addrinfo* a, Deadline d) {
  UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
  if (!s) return failure(errno);
  if (::connect(s.get(), a->ai_addr, a->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return failure(errno);
    if (!wait_for(s.get(), POLLOUT, d)) return failure(errno);
    // Writable only means the attempt is over. SO_ERROR holds its outcome: a refused port polls
    // ready, and ECONNREFUSED is found here.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return failure(err);
  }
  int flags = ::fcntl(s.get(), F_GETFL);
  if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failure(errno);
  set_nodelay(s.get());
  return s;
}

}  // namespace

// Keeps the resolver's order and drops repeats. Only the bare address is printed, so an IPv6 scope
// does not appear in the text.
core::Result<std::vector<std::string>> resolve_ips(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* head = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &head);
  if (rc != 0) return core::fail(core::ErrorKind::not_found, rc == EAI_SYSTEM ? reason(errno) : gai_strerror(rc));
  AddrList list(head);
  std::vector<std::string> out;
  for (addrinfo* a = head; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {0};
    const void* raw = a->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (!::inet_ntop(a->ai_family, raw, text, sizeof text)) continue;
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  if (out.empty()) return core::fail(core::ErrorKind::not_found, "the name has no address");
  return out;
}

// The timeout values share one text, so a wait that ran out and a would-block error read the same
// to the user.
std::string reason(int err) {
  if (err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT) return "timed out";
  return base::os_error_text(err);
}

core::ErrorKind error_kind(int err) {
  switch (err) {
    // Where both names have the same value, a second label would be a duplicate case and not
    // compile, hence the #if.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ETIMEDOUT: return core::ErrorKind::timeout;
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH: return core::ErrorKind::refused;
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case ENOTCONN:
    case ESHUTDOWN: return core::ErrorKind::closed;
    case EACCES:
    case EPERM: return core::ErrorKind::denied;
    case EADDRINUSE: return core::ErrorKind::busy;
    default: return core::ErrorKind::io;
  }
}

// Takes the number as an argument, so it is read from errno before the calls in here can change
// it.
core::Error failure(int err) { return core::fail(error_kind(err), reason(err)); }

// Returns one socket, for the first address that both binds and listens. A name with an IPv4 and
// an IPv6 address is therefore served on just one of them.
core::Result<UniqueFd> listen_tcp(const std::string& address, int backlog) {
  auto list = resolve(address, true);
  if (!list.ok()) return list.take_error();
  int last = EADDRNOTAVAIL;
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
    if (!s) {
      last = errno;
      continue;
    }
    // Lets a restarted server bind its port while old connections are still in TIME_WAIT.
    int one = 1;
    (void)::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(s.get(), backlog) != 0) {
      // Saved before the next turn, because closing the failed socket may overwrite errno.
      last = errno;
      continue;
    }
    return s;
  }
  return failure(last);
}

core::Result<UniqueFd> accept_tcp(int listen_fd, Deadline d) {
  while (true) {
    if (!wait_for(listen_fd, POLLIN, d)) return failure(errno);
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Another thread took it, or the client left before we got to it.
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      return failure(errno);
    }
    UniqueFd s(fd);
    // Puts the socket back to blocking mode. Should that fail, read_some and write_all still work,
    // as they handle EAGAIN in either mode.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    set_nodelay(fd);
    return s;
  }
}

// One deadline covers all the connection attempts, so a slow first address leaves less time for
// the next. When none connects, the last error is the one returned.
core::Result<UniqueFd> dial_tcp(const std::string& address, Deadline d) {
  auto list = resolve(address, false);
  if (!list.ok()) return list.take_error();
  core::Error last = failure(EADDRNOTAVAIL);
  for (const addrinfo* a = list->get(); a != nullptr; a = a->ai_next) {
    auto s = connect_one(a, d);
    if (s.ok()) return std::move(s.value());
    last = s.take_error();
    if (d.expired()) break;
  }
  return last;
}

// Returns as soon as there are bytes, perhaps fewer than n; 0 means the peer ended its side. Since
// recv comes before the wait, data already received is returned even when the deadline has passed.
core::Result<std::size_t> read_some(int fd, void* buf, std::size_t n, Deadline d) {
  while (true) {
    // Try first: on a busy connection the bytes are usually there, and the
    // poll would be a wasted system call.
    ssize_t r = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return failure(errno);
    if (!wait_for(fd, POLLIN, d)) return failure(errno);
  }
}

// Asks for what is still missing until nothing is: for n = 5 and arrivals of 3 and 2 bytes, n goes
// 5, 2, 0. On failure buf may hold a partial read whose length is not reported.
core::Status read_exact(int fd, void* buf, std::size_t n, Deadline d) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    auto got = read_some(fd, p, n, d);
    if (!got.ok()) return got.take_error();
    if (*got == 0) return core::fail(core::ErrorKind::closed, "the connection closed early");
    p += *got;
    n -= *got;
  }
  return core::ok();
}

core::Status write_all(int fd, std::string_view bytes, Deadline d) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process. On failure some bytes may already be sent, so the caller cannot simply repeat
    // the write.
    ssize_t r = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(r));
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failure(errno);
    if (!wait_for(fd, POLLOUT, d)) return failure(errno);
  }
  return core::ok();
}

// Tells which port the kernel chose after a bind to port 0. Returns 0 when the descriptor has no
// IPv4 or IPv6 address.
std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return 0;
}

std::string local_ip(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, ip, sizeof ip);
  } else if (ss.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, ip, sizeof ip);
  }
  return ip;
}

}  // namespace core::net
