// core::net::Acceptor: the accept loop every server runs. One accept
// thread hands each connection to a worker of its own pool; at most
// max_connections are served at once.
//
// At the cap a new connection is closed at once, unless the options allow
// eviction: then the connection that has been idle longest (its handler
// marked it idle, e.g. while waiting for a request head) is shut down to
// make room, so a flood of slow clients cannot lock out a normal one. With
// a per-address limit, a connection beyond it is closed at once too.
//
// stop() closes the listener, shuts down every live connection (so blocked
// reads end at once), asks handlers to stop and joins every thread within
// a bounded wait. The handler borrows the descriptor; the acceptor closes
// it after the handler returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "core/net/deadline.h"
#include "core/net/fd.h"
#include "core/result.h"

namespace core::net {

struct AcceptOptions {
  std::size_t max_connections = 256;
  bool evict_idle = false;
  // Served at once from one peer address (0: no limit of its own): below
  // max_connections, so one address cannot take every slot.
  std::size_t max_per_address = 0;
};

// One connection as its handler sees it.
class Conn {
 public:
  int fd() const { return fd_; }
  std::stop_token stop_token() const { return stop_; }
  // Marks the connection idle (evictable at the cap) or busy again. A new
  // connection starts idle.
  void set_idle(bool idle);

  struct Entry;
  Conn(int fd, std::stop_token st, std::shared_ptr<Entry> e) : fd_(fd), stop_(std::move(st)), e_(std::move(e)) {}

 private:
  int fd_;
  std::stop_token stop_;
  std::shared_ptr<Entry> e_;
};

using ConnHandler = std::function<void(Conn&)>;

class Acceptor {
 public:
  // Takes the listening socket and starts the accept thread.
  static core::Result<std::unique_ptr<Acceptor>> start(UniqueFd listener, AcceptOptions opts,
                                                       ConnHandler handler);
  ~Acceptor();  // stop(5 s)
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t connections() const;
  // True when every thread was joined before the deadline. Idempotent.
  bool stop(Deadline d);

  struct State;

 private:
  Acceptor() = default;
  std::shared_ptr<State> s_;
  std::uint16_t port_ = 0;
};

}  // namespace core::net
