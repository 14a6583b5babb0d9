// The byte-stream seam every transport function is written over: a reader
// that returns some bytes and a writer that writes all bytes. TCP sockets,
// the halves of a relay WebSocket and test doubles all implement it.
//
// A Reader or Writer is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

#include "core/crypto/bytes.h"
#include "core/result.h"

namespace transport {

using core::crypto::ByteView;
using core::crypto::Bytes;
using core::crypto::Key32;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf; 0 means end of stream. Errors carry
  // the reason only (callers add "reading: ").
  virtual core::Result<std::size_t> read_some(std::span<std::uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes the whole buffer, as one message where the stream has messages.
  // Errors carry the reason only (callers add "writing: ").
  virtual core::Status write_all(ByteView data) = 0;
};

// Exactly n bytes; an early end of stream fails with "reading: ...". The
// buffer grows with what arrives, never to n up front, so a lying length
// costs no more memory than the bytes actually sent; callers still bound n.
core::Result<Bytes> read_exact(Reader& r, std::size_t n);
// One write_all of the whole buffer; "writing: ..." on failure.
core::Status write_exact(Writer& w, ByteView data);

// A reader and a writer over a file descriptor they do not own (sockets
// and pipes). A receive time-out (SO_RCVTIMEO) reads as "timed out"; every
// failure has the socket layer's kind (core::net::error_kind).
class FdReader final : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  core::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override;

 private:
  int fd_;
};

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  core::Status write_all(ByteView data) override;

 private:
  int fd_;
};

}  // namespace transport
