// TCP sockets with deadlines. Every call is blocking up to its deadline
// and returns the system's reason on failure ("timed out" for a passed
// deadline) with its kind (see error_kind). Descriptors are close-on-exec; reads and writes never raise
// SIGPIPE. Safe from any thread; one descriptor is read by one thread at a
// time and written by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/deadline.h"
#include "core/net/fd.h"
#include "core/result.h"

namespace core::net {

// Binds and listens on "host:port" (names resolve; the first address that
// binds wins; port 0 lets the system choose). Fails with the reason only.
core::Result<UniqueFd> listen_tcp(const std::string& address, int backlog = 256);

// The next connection on a listening socket (TCP_NODELAY set), waiting up
// to the deadline; "timed out" when none came.
core::Result<UniqueFd> accept_tcp(int listen_fd, Deadline d);

// Connects to "host:port", trying each resolved address until one answers
// or the deadline passes. The socket comes back blocking with TCP_NODELAY.
// Error kinds: not_found when the name does not resolve, timeout when the
// deadline passed while connecting, refused when nobody listens there or
// the host cannot be reached.
core::Result<UniqueFd> dial_tcp(const std::string& address, Deadline d);

// The numeric addresses ("192.0.2.1", "2001:db8::1") a host name resolves
// to for TCP, in the resolver's order, without duplicates. Error kind
// not_found when the name does not resolve.
core::Result<std::vector<std::string>> resolve_ips(const std::string& host);

// Some bytes (at least one), or 0 at the end of the stream.
core::Result<std::size_t> read_some(int fd, void* buf, std::size_t n, Deadline d);
// Exactly n bytes; an early end fails with "the connection closed early"
// (kind closed).
core::Status read_exact(int fd, void* buf, std::size_t n, Deadline d);
// Every byte, or the reason it stopped.
core::Status write_all(int fd, std::string_view bytes, Deadline d);

// The bound port and address text ("127.0.0.1", "::1") of a socket.
std::uint16_t local_port(int fd);
std::string local_ip(int fd);

// The system's text for an errno value; "timed out" for the time-out codes.
std::string reason(int err);

// What a caller can branch on for an errno value from a socket call:
// timeout (the time-out codes), refused (nobody listens, no route to the
// host), closed (the peer reset or ended the connection), denied (not
// permitted), busy (the address is in use), else io.
core::ErrorKind error_kind(int err);
// reason(err) with error_kind(err).
core::Error failure(int err);

}  // namespace core::net
