// The WebSocket subset relays speak (plain TCP, no TLS): the upgrade on
// both sides, the relay's information page, and the two halves of an open
// connection. WsReader turns incoming messages into one byte stream;
// WsWriter sends each write_all call as one binary message. No extensions,
// no fragmentation on send, no close handshake, no answers to pings.
//
// Each half is used by one thread at a time; the two halves may be used by
// two threads at once. A half made by ws_connect shares ownership of the
// socket, so dropping one half leaves the other usable; the socket closes
// when both are gone. ws_accept borrows the accepted socket from its owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/net/deadline.h"
#include "core/net/fd.h"
#include "transport/stream.h"

namespace transport {

// The largest payload a received frame may declare. Every message this
// system writes is at most 65,554 bytes (a whole peer or relay frame); a
// larger declaration ends the connection before anything is allocated.
inline constexpr std::uint64_t kMaxWsPayload = 128 * 1024;
inline constexpr auto kWsClientTimeout = std::chrono::seconds(20);

struct WsTarget {
  std::string host;
  std::uint16_t port = 80;
  std::string path = "/";
};

// "host:port/path" into its parts; never fails (a port that does not read
// as 0..65535 is 80, a missing path is "/").
WsTarget ws_target(const std::string& reach);

using SharedFd = std::shared_ptr<core::net::UniqueFd>;

// Shared by both halves: a per-read (or per-write) time-out, none meaning
// wait without limit, and an overall deadline.
struct WsTimeouts {
  std::optional<std::chrono::milliseconds> each;
  core::net::Deadline overall = core::net::Deadline::never();
  core::net::Deadline next() const;
};

class WsReader final : public Reader {
 public:
  WsReader(int fd, bool expect_masked, SharedFd keep = {})
      : fd_(fd), expect_masked_(expect_masked), keep_(std::move(keep)) {}

  // Payload bytes of the incoming data frames, in order. Errors: "websocket
  // read: {reason}" (the end of the stream is one), "a websocket frame has
  // the wrong mask", "the peer closed the websocket", "a websocket frame is
  // too large ({n} bytes)".
  core::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override;

  // Bytes already taken from the socket but not yet handed out.
  bool has_pending() const { return pos_ < pending_.size() || in_pos_ < in_end_; }
  int fd() const { return fd_; }
  WsTimeouts timeouts;

 private:
  core::Status read_n(void* buf, std::size_t n);
  int fd_;
  bool expect_masked_;
  SharedFd keep_;
  Bytes pending_;
  std::size_t pos_ = 0;
  // Socket bytes read ahead in one call (headers and small frames), so a
  // frame costs one read rather than one per field.
  Bytes in_;
  std::size_t in_pos_ = 0, in_end_ = 0;
};

class WsWriter final : public Writer {
 public:
  WsWriter(int fd, bool mask, SharedFd keep = {}) : fd_(fd), mask_(mask), keep_(std::move(keep)) {}

  // One binary frame (shortest length form; masked with a fresh key on the
  // client side) in one write. Nothing is sent for an empty input.
  core::Status write_all(ByteView data) override;

  int fd() const { return fd_; }
  WsTimeouts timeouts;

 private:
  int fd_;
  bool mask_;
  SharedFd keep_;
  Bytes out_;  // the frame being sent, reused
};

struct WsConn {
  WsReader reader;
  WsWriter writer;
};

// The frame bytes WsWriter sends (exposed for tests and fuzzing); `key`
// masks the payload when given.
Bytes ws_frame(ByteView payload, const std::uint8_t* key);
// XORs data with the 4-byte masking key (byte i with key byte i mod 4).
void ws_mask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4]);

// Reads a head up to and including its empty line, one byte at a time so
// nothing after it is taken from the socket. Errors: "reading the
// websocket request: {reason}", "the websocket request is too large",
// "the websocket request is not utf8".
core::Result<std::string> read_http_headers(int fd, core::net::Deadline d);

// Client side: connects (each resolved address in turn), sets 20-second
// read and write time-outs and upgrades. Errors: "connecting
// {host}:{port}: {reason}", "random: {reason}", "sending the websocket
// request: {reason}", the head reader's, "the relay endpoint did not
// upgrade (answer: {first line})".
core::Result<WsConn> ws_connect(const std::string& host, std::uint16_t port, const std::string& path);

// Server side on a socket the caller keeps owning. A request without a
// Sec-WebSocket-Key gets the information page and fails with "the request
// is not a websocket upgrade" (the caller then closes the socket). Other
// errors: the head reader's, "answering the upgrade: {reason}". No
// time-outs are set on the halves; `head_deadline` bounds the request head.
core::Result<WsConn> ws_accept(int fd, core::net::Deadline head_deadline);

// The accept value of a Sec-WebSocket-Key (RFC 6455).
std::string ws_accept_value(const std::string& key);

// The relay's plain information page (one line of HTML).
const std::string& relay_info_page();

}  // namespace transport
