/*
 * Carries a byte stream over websocket frames on a TCP descriptor, for both the dialing and the
 * accepting end. ws_connect and ws_accept first exchange the HTTP upgrade heads, then return a
 * WsConn whose reader unwraps frames into plain bytes and whose writer wraps each write in one
 * binary frame. The two ends mirror each other: the client masks what it sends and expects
 * unmasked frames, the server does the opposite. The head must be consumed exactly up to its blank
 * line before the reader starts, since the bytes after it already belong to frames.
 */
#include "transport/ws.h"

#include <algorithm>
#include <cstring>

#include "base/ascii.h"
#include "base/decimal.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/net/address.h"
#include "core/net/socket.h"
#include "transport/secured.h"

namespace transport {
namespace {

constexpr std::size_t kMaxHead = 8192;
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::uint8_t kOpClose = 8, kOpPing = 9, kOpPong = 10;

std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Goes through the head line by line and returns the first match, with the case of the name
// ignored and the value trimmed. Lines without a colon are passed over. A header that is present
// but empty gives an empty string, not nullopt.
std::optional<std::string> header_value(const std::string& head, std::string_view name) {
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string_view line(head.data() + at, end - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && base::ascii_iequals(base::trim(line.substr(0, colon)), name))
      return std::string(base::trim(line.substr(colon + 1)));
    at = end + 1;
  }
  return std::nullopt;
}

void set_client_timeouts(WsConn& c) {
  c.reader.timeouts.each = std::chrono::milliseconds(kWsClientTimeout);
  c.writer.timeouts.each = std::chrono::milliseconds(kWsClientTimeout);
}

}  // namespace

// Cuts at the first slash, then at the last colon before it: "relay.example.org:81/relay" gives
// that host, port 81 and path "/relay", and "[::1]:81" keeps its brackets in the host. Parts that
// are absent leave the defaults of WsTarget, and a port that does not parse as 16 bits becomes 80.
WsTarget ws_target(const std::string& reach) {
  WsTarget t;
  std::string hostport = reach;
  auto slash = reach.find('/');
  if (slash != std::string::npos) {
    hostport = reach.substr(0, slash);
    t.path = reach.substr(slash);
  }
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    t.host = hostport;
    return t;
  }
  t.host = hostport.substr(0, colon);
  t.port = base::parse_decimal<std::uint16_t>(std::string_view(hostport).substr(colon + 1)).value_or(80);
  return t;
}

// The per-operation limit counts from the moment of this call, so it has to be asked for anew
// before each operation. The overall deadline still caps it.
core::net::Deadline WsTimeouts::next() const {
  if (!each) return overall;
  return overall.min(core::net::Deadline::after(*each));
}

// XOR is its own inverse, so the same call masks and unmasks. The key is doubled to fill a 64-bit
// word, and memcpy in both directions keeps the result independent of alignment and byte order.
void ws_mask(std::uint8_t* data, std::size_t n, const std::uint8_t key[4]) {
  std::uint8_t k8[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
  std::uint64_t k;
  std::memcpy(&k, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data + i, 8);
    w ^= k;
    std::memcpy(data + i, &w, 8);
  }
  // Here i is a multiple of 8 and so of 4, which keeps the key in phase. With n = 13, one word
  // covers bytes 0 to 7, and bytes 8 to 12 use key bytes 0, 1, 2, 3, 0.
  for (; i < n; ++i) data[i] ^= key[i % 4];
}

// Fills buf with exactly n bytes or fails, taking buffered bytes first. After a failure some bytes
// may already have left the buffer, so the stream cannot be picked up again at a frame boundary.
core::Status WsReader::read_n(void* buf, std::size_t n) {
  // Small, since every held connection keeps one: headers and short
  // frames come in one read; long payloads are read to their place.
  constexpr std::size_t kReadAhead = 4096;
  auto* dst = static_cast<std::uint8_t*>(buf);
  std::size_t take = std::min(n, in_end_ - in_pos_);
  std::memcpy(dst, in_.data() + in_pos_, take);
  in_pos_ += take;
  dst += take;
  n -= take;
  if (n == 0) return core::ok();
  if (n >= kReadAhead / 2) {
    // A large payload goes straight to its place.
    auto r = core::net::read_exact(fd_, dst, n, timeouts.next());
    if (!r) return r.context("websocket read");
    return core::ok();
  }
  if (in_.size() < kReadAhead) in_.resize(kReadAhead);
  // Reaching this point means that the buffered bytes did not suffice and were all copied out, so
  // resetting the positions loses nothing.
  in_pos_ = in_end_ = 0;
  // One deadline for the whole loop: a peer that sends single bytes does not renew it.
  auto d = timeouts.next();
  while (in_end_ < n) {
    auto got = core::net::read_some(fd_, in_.data() + in_end_, in_.size() - in_end_, d);
    if (!got) return got.context("websocket read");
    if (*got == 0) return core::fail("websocket read: the connection closed early");
    in_end_ += *got;
  }
  std::memcpy(dst, in_.data(), n);
  // Bytes read beyond n stay between in_pos_ and in_end_ for the next call.
  in_pos_ = n;
  return core::ok();
}

// Hands out what is left of the current payload, or reads frames until one brings data; empty
// frames, pings and pongs just take the loop round again. Every other opcode except close counts
// as data and the final-fragment bit is not looked at, so fragments join up in the stream. For a
// non-empty buf the result is never 0: the end of the connection comes as a failure.
core::Result<std::size_t> WsReader::read_some(std::span<std::uint8_t> buf) {
  while (pos_ >= pending_.size()) {
    std::uint8_t h[2];
    CORE_TRY(read_n(h, 2));
    bool masked = (h[1] & 0x80) != 0;
    if (masked != expect_masked_) return core::fail("a websocket frame has the wrong mask");
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      std::uint8_t e[2];
      CORE_TRY(read_n(e, 2));
      // Extended lengths are big-endian: bytes 01 2c mean 300.
      len = (std::uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      std::uint8_t e[8];
      CORE_TRY(read_n(e, 8));
      len = 0;
      for (std::uint8_t b : e) len = (len << 8) | b;
    }
    std::uint8_t key[4]{};
    if (masked) CORE_TRY(read_n(key, 4));
    // Must come before the resize, since the announced length can be any 64-bit number and would
    // otherwise decide how much memory is allocated.
    if (len > kMaxWsPayload) return core::fail("a websocket frame is too large (" + std::to_string(len) + " bytes)");
    pending_.resize(static_cast<std::size_t>(len));
    pos_ = 0;
    CORE_TRY(read_n(pending_.data(), pending_.size()));
    if (masked) ws_mask(pending_.data(), pending_.size(), key);
    std::uint8_t op = h[0] & 0x0f;
    if (op == kOpClose) {
      pending_.clear();
      return core::fail("the peer closed the websocket");
    }
    if (op == kOpPing || op == kOpPong) pending_.clear();
  }
  std::size_t n = std::min(buf.size(), pending_.size() - pos_);
  std::memcpy(buf.data(), pending_.data() + pos_, n);
  pos_ += n;
  if (pos_ == pending_.size()) {
    pending_.clear();
    pos_ = 0;
  }
  return n;
}

namespace {

// Reuses the storage of f, and a null key means an unmasked frame. The 14 spare bytes are the
// largest header: 2 fixed, 8 of length and 4 of key.
void build_frame(Bytes& f, ByteView payload, const std::uint8_t* key) {
  f.clear();
  f.reserve(payload.size() + 14);
  // The final-fragment bit plus opcode 2, binary: each frame is a whole message.
  f.push_back(0x82);
  std::uint8_t mask_bit = key ? 0x80 : 0;
  std::uint64_t n = payload.size();
  // The shortest length form that fits is chosen: 125 sits in the second byte itself, 300 is sent
  // as 126 then 01 2c, and 65536 is the first to need the eight-byte form.
  if (n <= 125) {
    f.push_back(static_cast<std::uint8_t>(mask_bit | n));
  } else if (n <= 65535) {
    f.push_back(mask_bit | 126);
    f.push_back(static_cast<std::uint8_t>(n >> 8));
    f.push_back(static_cast<std::uint8_t>(n));
  } else {
    f.push_back(mask_bit | 127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<std::uint8_t>(n >> s));
  }
  if (key) f.insert(f.end(), key, key + 4);
  std::size_t at = f.size();
  f.insert(f.end(), payload.begin(), payload.end());
  // Only the payload is masked; the header and the key must stay readable for the peer.
  if (key) ws_mask(f.data() + at, payload.size(), key);
}

}  // namespace

Bytes ws_frame(ByteView payload, const std::uint8_t* key) {
  Bytes f;
  build_frame(f, payload, key);
  return f;
}

core::Status WsWriter::write_all(ByteView data) {
  // No bytes to send means no frame at all, not an empty one.
  if (data.empty()) return core::ok();
  std::uint8_t key[4];
  if (mask_) {
    // Each masked frame gets a fresh random key; without one nothing is sent.
    if (auto r = core::crypto::random_fill(key); !r) return r.context("random");
  }
  build_frame(out_, data, mask_ ? key : nullptr);
  return core::net::write_all(fd_, as_text(out_), timeouts.next());
}

// Reads one byte at a time because anything taken past the blank line would be lost to the
// WsReader, which has its own buffer. The deadline covers the whole head, not each byte.
core::Result<std::string> read_http_headers(int fd, core::net::Deadline d) {
  std::string head;
  for (;;) {
    char c;
    auto got = core::net::read_some(fd, &c, 1, d);
    if (!got) return got.context("reading the websocket request");
    if (*got == 0) return core::fail("reading the websocket request: the connection closed");
    head.push_back(c);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) {
      if (!check_utf8(core::crypto::as_bytes(head))) return core::fail("the websocket request is not utf8");
      return head;
    }
    if (head.size() > kMaxHead) return core::fail("the websocket request is too large");
  }
}

// The handshake answer of the websocket standard: SHA-1 over the key text as received, not
// Base64-decoded, followed by the fixed GUID. The 20-byte digest becomes 28 characters.
std::string ws_accept_value(const std::string& key) {
  std::string joined = key + std::string(kGuid);
  auto digest = core::crypto::sha1(core::crypto::as_bytes(joined));
  return core::crypto::base64_encode(digest);
}

core::Result<WsConn> ws_connect(const std::string& host, std::uint16_t port, const std::string& path) {
  // ws_target keeps an IPv6 literal's brackets; the address text adds its own.
  std::string bare = host.size() >= 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  auto fd = core::net::dial_tcp(core::net::format_host_port(bare, port),
                                core::net::Deadline::after(kWsClientTimeout));
  if (!fd) return fd.context("connecting " + host + ":" + std::to_string(port));
  // Both halves share ownership of the descriptor, which lets it outlive this function, while an
  // early return on failure closes it.
  auto keep = std::make_shared<core::net::UniqueFd>(std::move(*fd));
  WsConn c{WsReader(keep->get(), false, keep), WsWriter(keep->get(), true, keep)};
  // Set before the upgrade, since sending the request and reading the answer already draw their
  // deadlines from these timeouts.
  set_client_timeouts(c);
  std::uint8_t nonce[16];
  if (auto r = core::crypto::random_fill(nonce); !r) return r.context("random");
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                    core::crypto::base64_encode(nonce) + "\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (auto w = core::net::write_all(keep->get(), req, c.writer.timeouts.next()); !w)
    return w.context("sending the websocket request");
  auto head = read_http_headers(keep->get(), c.reader.timeouts.next());
  if (!head) return head.take_error();
  if (head->compare(0, 12, "HTTP/1.1 101") != 0) {
    std::string first = head->substr(0, head->find("\r\n"));
    return core::fail("the relay endpoint did not upgrade (answer: " + first + ")");
  }
  return c;
}

// Works on a descriptor the caller owns; unlike ws_connect it passes no owner to the two halves.
// The head deadline covers both reading the request and sending the 101 answer.
core::Result<WsConn> ws_accept(int fd, core::net::Deadline head_deadline) {
  auto head = read_http_headers(fd, head_deadline);
  if (!head) return head.take_error();
  auto key = header_value(*head, "sec-websocket-key");
  // Without the key header this is a plain HTTP request, as from a browser. It gets the info page,
  // yet the result is still a failure, as there is no websocket to return.
  if (!key) {
    const std::string& page = relay_info_page();
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
    (void)core::net::write_all(fd, answer, core::net::Deadline::after(std::chrono::seconds(5)));
    return core::fail("the request is not a websocket upgrade");
  }
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " +
                       ws_accept_value(*key) + "\r\n\r\n";
  if (auto w = core::net::write_all(fd, answer, head_deadline); !w) return w.context("answering the upgrade");
  return WsConn{WsReader(fd, true), WsWriter(fd, false)};
}

const std::string& relay_info_page() {
  static const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>TOVU relay</title></head>"
      "<body style=\"background:#0c0f14;color:#e8edf2;font:16px/1.6 system-ui,sans-serif;max-width:44rem;"
      "margin:6rem auto;padding:0 1.2rem\"><h1 style=\"color:#d8af68;font-size:1.4rem\">This address is the "
      "TOVU relay.</h1><p>It is a blind router for sealed cells: every connection is one circuit whose "
      "contents the relay cannot read. There is no web page here, by design.</p><p>Open it with the TOVU "
      "Zedazur app: <code>tovu-zedazur --reach relay.example.org:80/relay</code>. "
      "<a style=\"color:#39d7ff\" href=\"https://tovu.example.org/\">About TOVU Zedazur</a></p></body></html>";
  return page;
}

}  // namespace transport
