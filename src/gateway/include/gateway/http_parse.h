// The pure parsing half of the gateway's HTTP/1 server: request heads and
// message bodies (Content-Length or chunked), with no sockets involved, so it
// can be fuzzed and tested on byte strings alone.
//
// Everything here is a plain value or works on a caller-owned byte source;
// nothing is shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace gateway::http {

// Bounds on what one request head may take, whatever the client sends.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaders = 100;

struct Header {
  std::string name;   // as sent; compare with iequals
  std::string value;  // surrounding blanks removed
};

struct RequestHead {
  std::string method;
  std::string target;  // as received, e.g. "/mail?folder=3"
  int minor_version = 1;  // HTTP/1.<minor>
  std::vector<Header> headers;
  std::optional<std::uint64_t> content_length;
  bool chunked = false;
  bool keep_alive = true;       // the connection may carry another request
  bool expect_continue = false; // "Expect: 100-continue"
};

// ASCII case-insensitive equality, as header names are compared.
bool iequals(std::string_view a, std::string_view b);

// Offset just past the blank line that ends the head in `buf` (CR LF or a
// bare LF ends a line), or nothing when the head is not complete yet.
// Leading blank lines (left between kept-alive requests) are part of it.
std::optional<std::size_t> find_head_end(std::string_view buf);

// Parses a complete head (the bytes up to and including its blank line).
// Refuses anything ambiguous rather than guessing: folded lines, bad
// tokens, control bytes, conflicting lengths, a length beside chunking.
core::Result<RequestHead> parse_request_head(std::string_view head);

// Where body bytes come from: a socket in the server, a string in tests.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to n bytes into p; 0 means the peer closed.
  virtual core::Result<std::size_t> read_some(char* p, std::size_t n) = 0;
};

// Decodes one message body from a source: exactly Content-Length bytes, or
// the chunked coding up to its last chunk and trailers, or nothing at all.
class BodyReader {
 public:
  BodyReader(ByteSource& src, std::optional<std::uint64_t> content_length, bool chunked);

  // Up to n decoded bytes into p; 0 once the body has ended.
  core::Result<std::size_t> read(char* p, std::size_t n);
  // Reads the whole body, failing once it grows past `cap` bytes (a body
  // is never cut silently). `over_cap` tells that failure from others.
  core::Result<std::string> read_all(std::size_t cap);

  bool done() const { return done_; }
  bool over_cap() const { return over_cap_; }
  std::optional<std::uint64_t> declared_length() const { return length_; }

 private:
  core::Result<std::size_t> read_chunked(char* p, std::size_t n);
  core::Result<std::string> read_line(std::size_t max);
  core::Result<char> read_byte();

  ByteSource& src_;
  std::optional<std::uint64_t> length_;
  bool chunked_;
  std::uint64_t left_ = 0;  // bytes left of the body or of the current chunk
  bool in_chunk_ = false;
  bool done_ = false;
  bool over_cap_ = false;
  bool failed_ = false;
};

// The text of the cap failure, shared so routes can name the limit.
std::string over_cap_text(std::size_t cap);

}  // namespace gateway::http
