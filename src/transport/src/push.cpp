/*
 * Delivers one op or a whole file to a peer over a direct connection and returns the peer's
 * answer. with_direct owns the socket and lends a reader and a writer to the work it is given: a
 * handshake, then numbered requests that each wait for their answer, then an END frame. Request
 * numbers start at 1 after each handshake and rise by one, and a failed step returns its error
 * without sending END.
 */
#include "transport/push.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/json.h"
#include "core/net/socket.h"
#include "transport/serve.h"

namespace transport {
namespace {

namespace cc = core::crypto;


void send_end(Writer& w) {
  // The far side may have closed right after its answer; the delivery has
  // already succeeded by then.
  (void)write_exact(w, frame(kKindEnd, 0, {}));
}

// Both handles of one connected socket, closed whatever the outcome.
struct DirectConn {
  // -1 marks a handle not yet opened, which the destructor skips.
  int rfd = -1, wfd = -1;
  ~DirectConn() {
    if (wfd >= 0) ::close(wfd);
    if (rfd >= 0) ::close(rfd);
  }
};

core::Result<std::string> with_direct(const std::string& addr,
                                      const std::function<core::Result<std::string>(Reader&, Writer&)>& run) {
  auto fd = dial_tcp(addr, kPushTimeout);
  if (!fd) return fd.take_error();
  DirectConn c;
  c.rfd = *fd;
  // The first descriptor is already stored in c, so it is closed even if the duplication fails.
  c.wfd = ::dup(c.rfd);
  if (c.wfd < 0) return core::fail("socket: " + core::net::reason(errno));
  FdReader r(c.rfd);
  FdWriter w(c.wfd);
  // The result is complete before c is destroyed, so the sockets stay open for as long as run
  // needs them.
  return run(r, w);
}

}  // namespace

// total and sha256_hex describe the whole file, not a chunk.
std::string file_begin_op(const std::string& from, const std::string& to, const std::string& name,
                          std::uint64_t total, const std::string& sha256_hex) {
  nlohmann::json j;
  j["op"] = "file-begin";
  j["from"] = from;
  j["to"] = to;
  j["name"] = name;
  j["total"] = total;
  j["sha256"] = sha256_hex;
  return core::compact_json(j);
}

// file_ops puts the same number here as on the request that carries the chunk, so a file's first
// chunk has 2.
std::string file_chunk_op(std::uint64_t seq, ByteView chunk) {
  nlohmann::json j;
  j["op"] = "file-chunk";
  j["seq"] = seq;
  j["data"] = cc::base64_encode(chunk);
  return core::compact_json(j);
}

std::string file_end_op(std::uint64_t total) {
  nlohmann::json j;
  j["op"] = "file-end";
  j["total"] = total;
  return core::compact_json(j);
}

core::Result<std::string> push_over(Reader& r, Writer& w, const Key32& pin,
                                    const Ed25519Key& identity, std::string_view op) {
  auto keys = client_handshake(r, w, pin, identity);
  if (!keys) return keys.take_error();
  // The handshake has just produced fresh keys, so this is request 1 and the only one sent under
  // them.
  auto answer = send_one_op(r, w, *keys, 1, cc::as_bytes(op));
  if (!answer) return answer.take_error();
  send_end(w);
  return answer;
}

core::Result<std::string> push(const std::string& addr, const Key32& pin,
                               const Ed25519Key& identity, std::string_view op) {
  return with_direct(addr, [&](Reader& r, Writer& w) { return push_over(r, w, pin, identity, op); });
}

core::Result<std::string> file_ops(Reader& r, Writer& w, const Secured& keys,
                                   const std::string& from, const std::string& to,
                                   const std::string& name, ByteView data) {
  // With data of two and a half times kFileChunk, the begin is request 1, the chunks are 2, 3 and
  // 4, and the end is 5. Empty data has no chunks, so the end is request 2.
  const std::uint64_t total = data.size();
  std::string begin = file_begin_op(from, to, name, total, cc::sha256_hex(data));
  // The answers to begin and chunks are not examined: a receiver that
  // refused the begin says so again in its answer to the end.
  auto first = send_one_op(r, w, keys, 1, cc::as_bytes(begin));
  if (!first) return first.take_error();
  std::uint64_t seq = 2;
  for (std::size_t at = 0; at < data.size(); at += kFileChunk, ++seq) {
    // The last chunk is shorter when the size is not a multiple of kFileChunk.
    std::size_t n = std::min(kFileChunk, data.size() - at);
    std::string chunk = file_chunk_op(seq, data.subspan(at, n));
    auto a = send_one_op(r, w, keys, seq, cc::as_bytes(chunk));
    if (!a) return a.take_error();
  }
  // The loop leaves seq at the next free number. The answer to this request is the one the caller
  // gets, and so decides how the delivery went.
  return send_one_op(r, w, keys, seq, cc::as_bytes(file_end_op(total)));
}

core::Result<std::string> push_file(const std::string& addr, const Key32& pin,
                                    const Ed25519Key& identity, const std::string& from,
                                    const std::string& to, const std::string& name,
                                    ByteView data) {
  return with_direct(addr, [&](Reader& r, Writer& w) -> core::Result<std::string> {
    // One handshake serves the whole file, so all its requests share the same keys and numbering.
    auto keys = client_handshake(r, w, pin, identity);
    if (!keys) return keys.take_error();
    auto answer = file_ops(r, w, *keys, from, to, name, data);
    if (!answer) return answer.take_error();
    send_end(w);
    return answer;
  });
}

}  // namespace transport
