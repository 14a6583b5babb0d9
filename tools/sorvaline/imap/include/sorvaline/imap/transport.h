// The byte stream under an IMAP session: a TCP connection, optionally
// secured with TLS from the first byte or later (STARTTLS). Every read and
// write is bounded by a time-out. A process-wide hook lets tests wrap the
// stream, e.g. to drop the connection in the middle of a FETCH.
//
// A Transport is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"

namespace sorvaline::imap {

using Millis = std::chrono::milliseconds;

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at most `cap` bytes; 0 means the peer closed the stream.
  // Fails with "read timed out" (kind timeout) when nothing arrives within
  // the read time-out; a failed read or write has the socket's kind.
  virtual core::Result<std::size_t> read_some(char* buf, std::size_t cap) = 0;
  virtual core::Status write_all(std::string_view bytes) = 0;
  virtual void set_read_timeout(Millis t) = 0;
  virtual Millis read_timeout() const = 0;
  // Upgrades a plain stream to TLS (STARTTLS); fails on an already secured
  // one. Kinds: invalid when the TLS settings cannot be applied ("tls setup
  // failed: ..."), denied for a certificate that fails its check, timeout.
  virtual core::Status start_tls() = 0;
  virtual bool secured() const = 0;
  virtual void close() = 0;
  // Ends a read or write under way on another thread, and every later one,
  // at once (the connection is shut down, not closed). The one call that
  // may come from another thread; a stream with nothing to cut does nothing.
  virtual void interrupt() {}
};

// A stream that passes every call to the one it wraps; a wrapper that only
// watches or changes some calls overrides those.
class ForwardingTransport : public Transport {
 public:
  explicit ForwardingTransport(std::unique_ptr<Transport> inner) : inner_(std::move(inner)) {}
  core::Result<std::size_t> read_some(char* buf, std::size_t cap) override { return inner_->read_some(buf, cap); }
  core::Status write_all(std::string_view bytes) override { return inner_->write_all(bytes); }
  void set_read_timeout(Millis t) override { inner_->set_read_timeout(t); }
  Millis read_timeout() const override { return inner_->read_timeout(); }
  core::Status start_tls() override { return inner_->start_tls(); }
  bool secured() const override { return inner_->secured(); }
  void close() override { inner_->close(); }
  void interrupt() override { inner_->interrupt(); }

 protected:
  Transport& inner() { return *inner_; }

 private:
  std::unique_ptr<Transport> inner_;
};

struct TlsSettings {
  bool verify = true;        // certificate chain and host name checked
  std::string ca_file;       // extra trusted CA (PEM), beside the system store
};

struct Endpoint {
  std::string host;
  uint16_t port = 0;
  bool implicit_tls = true;  // false: plain until start_tls()
  TlsSettings tls;
  Millis connect_timeout{15000};
  Millis io_timeout{60000};
};

// Connects to host:port (each resolved address in turn) and, for implicit
// TLS, completes the handshake. Errors are finished sentences with a kind:
// not_found (the name does not resolve), timeout, refused, or start_tls's.
core::Result<std::unique_ptr<Transport>> connect(const Endpoint& endpoint);

// Test seam: when set, every transport that connect() makes is passed
// through it. Not for production use; thread-safe to set and clear.
using TransportHook = std::function<std::unique_ptr<Transport>(std::unique_ptr<Transport>)>;
void set_transport_hook(TransportHook hook);

// Test seam: a CA file trusted by every connection in this process in
// addition to the system store (empty clears it).
void set_extra_ca_file(std::string path);
std::string extra_ca_file();

}  // namespace sorvaline::imap
