// The direct listener (`--ttp HOST:PORT`) and the serving loop that every
// served session runs, direct or over a relay circuit.
//
// Threads: one listener thread; every accepted connection runs on a thread
// of its own, with no limit on their number (a thread whose connection
// ended waits up to 30 s to take the next one). The loop takes no lock; the
// handler reaches shared state under its own locks.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "transport/handshake.h"

namespace transport {

// Answers one opened operation for the authenticated client key. The
// answer must fit one cell (1022 bytes); an error ends the session without
// an answer.
using Handler =
    std::function<core::Result<std::string>(const Key32& client_key, const std::string& op)>;
// Receives one diagnostic line without its line feed.
using LogSink = std::function<void(const std::string& line)>;

// Writes "line\n" to standard error in one call.
void log_to_stderr(const std::string& line);

struct ServeConfig {
  Ed25519Key identity;  // signs the handshake replies
  Handler handler;
  std::chrono::milliseconds io_timeout{60000};  // read and write time-out per socket
  LogSink log = log_to_stderr;
};

// Server half of the handshake, then answers each cell with one cell
// (answers numbered 1, 2, 3 ...) until the end frame or the stream ends.
// Ok for an orderly end or a peer that went away; an error text when the
// session was broken off.
core::Status serve_stream(Reader& r, Writer& w, const std::vector<Key32>& allow,
                          const ServeConfig& cfg);

// One accepted TCP connection from start to end; takes ownership of fd.
core::Status serve_conn(int fd, const std::vector<Key32>& allow, const ServeConfig& cfg);

// A bound, listening TCP socket.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  int fd() const { return fd_; }
  // The bound port (useful after binding port 0).
  int port() const;
  // Makes accept_loop return; safe from any thread.
  void stop();
  bool stopped() const { return stop_->load(); }

 private:
  int fd_ = -1;
  std::string address_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
};

// Resolves "host:port" ("[v6]:port" too) and binds the first address that
// binds. Fails with "listening on {listen}: {reason}".
core::Result<Listener> listen_tcp(const std::string& listen);

// Accepts until the listener is stopped, each connection on its own
// detached thread; a failed accept is skipped silently. Errors of a
// connection are logged as "tovu-contact: transport: {error}".
void accept_loop(Listener& l, const std::vector<Key32>& allow, const ServeConfig& cfg);

// Binds, logs the start-up line and accepts for ever; returns only the
// error of a failed bind.
core::Error serve(const std::string& listen, const std::vector<Key32>& allow,
                  const ServeConfig& cfg);

// What main calls for `--ttp`: one detached thread running serve; when it
// returns its error is logged as "tovu-contact: transport: {error}".
void start_direct_listener(const std::string& listen, std::vector<Key32> allow, ServeConfig cfg);

// Connects to "host:port" (the first address that answers) with the
// time-out on connect and on every read and write. Returns the socket,
// which the caller closes. Fails with "connecting to {addr}: {reason}".
core::Result<int> dial_tcp(const std::string& addr, std::chrono::milliseconds timeout);

}  // namespace transport
