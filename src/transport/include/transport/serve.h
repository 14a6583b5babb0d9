// The direct listener (`--ttp HOST:PORT`) and the serving loop that every
// served session runs, direct or over a relay circuit.
//
// Threads: the shared accept loop (core::net::Acceptor): each accepted
// connection runs on a worker of its pool, at most max_connections at once
// (the rest are closed at once), and its handshake must finish within
// handshake_timeout of the accept. The loop takes no lock; the handler
// reaches shared state under its own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/net/acceptor.h"
#include "core/net/fd.h"
#include "transport/handshake.h"

namespace transport {

// Answers one opened operation for the authenticated client key. The
// answer must fit one cell (1022 bytes); an error ends the session without
// an answer.
using Handler =
    std::function<core::Result<std::string>(const Key32& client_key, const std::string& op)>;
// Makes the handler of one session once its client is authenticated; the
// handler is dropped when the session ends, so what it holds for the
// session (unfinished transfers) goes with it.
using SessionFactory = std::function<Handler(const Key32& client_key)>;
// Receives one diagnostic line without its line feed.
using LogSink = std::function<void(const std::string& line)>;

// Writes "line\n" to standard error in one call.
void log_to_stderr(const std::string& line);
// A sink that passes a line the first time it comes in `period` and counts
// its repeats; the count goes out as one line once the period is over (at
// the next line logged), so a flood of like failures costs a line per
// period. Thread-safe.
LogSink summarised(LogSink out, std::chrono::milliseconds period);
inline constexpr std::chrono::seconds kLogPeriod{10};

struct ServeConfig {
  Ed25519Key identity;  // signs the handshake replies
  Handler handler;
  SessionFactory session;  // used in place of `handler` when set
  std::chrono::milliseconds io_timeout{60000};  // read and write time-out per socket
  LogSink log = log_to_stderr;
  std::size_t max_connections = 256;                   // served at once
  std::size_t max_per_address = 32;                    // served at once from one peer address
  std::chrono::milliseconds handshake_timeout{10000};  // whole handshake, from accept
  std::chrono::milliseconds first_frame_timeout{5000};  // the client's hello, from accept
};

// Server half of the handshake, then answers each cell with one cell
// (answers numbered 1, 2, 3 ...) until the end frame or the stream ends.
// Ok for an orderly end or a peer that went away; an error text when the
// session was broken off.
// `on_session` (if set) runs once the handshake has succeeded.
core::Status serve_stream(Reader& r, Writer& w, const std::vector<Key32>& allow,
                          const ServeConfig& cfg, const std::function<void()>& on_session = {});

// One accepted TCP connection from start to end; borrows fd (the caller
// closes it). The handshake has cfg.handshake_timeout in all.
core::Status serve_conn(int fd, const std::vector<Key32>& allow, const ServeConfig& cfg);

// A bound, listening TCP socket.
class Listener {
 public:
  Listener() = default;
  Listener(core::net::UniqueFd fd, std::string address);

  int fd() const { return fd_.get(); }
  // The bound port (useful after binding port 0).
  int port() const;
  // Makes accept_loop return; safe from any thread.
  void stop();
  bool stopped() const;

  struct Stop;

 private:
  friend void accept_loop(Listener& l, const std::vector<Key32>& allow, const ServeConfig& cfg);
  core::net::UniqueFd fd_;
  std::string address_;
  std::shared_ptr<Stop> stop_;
};

// Resolves "host:port" ("[v6]:port" too) and binds the first address that
// binds. Fails with "listening on {listen}: {reason}".
core::Result<Listener> listen_tcp(const std::string& listen);

// Serves the listener's connections on the shared accept loop until the
// listener is stopped; then ends them and returns. Errors of a connection
// are logged as "tovu-contact: transport: {error}".
void accept_loop(Listener& l, const std::vector<Key32>& allow, const ServeConfig& cfg);

// Binds, logs the start-up line and serves on the accept loop's own
// threads until the returned acceptor is stopped.
core::Result<std::unique_ptr<core::net::Acceptor>> start_direct(const std::string& listen,
                                                                std::vector<Key32> allow, ServeConfig cfg);

// start_direct, keeping the listener for the life of the process; a failed
// bind is logged as "tovu-contact: transport: {error}".
void start_direct_listener(const std::string& listen, std::vector<Key32> allow, ServeConfig cfg);

// Connects to "host:port" (the first address that answers) with the
// time-out on connect and on every read and write. Returns the socket,
// which the caller closes. Fails with "connecting to {addr}: {reason}",
// kind refused whatever the reason (a time-out or an unknown name too).
core::Result<int> dial_tcp(const std::string& addr, std::chrono::milliseconds timeout);

}  // namespace transport
