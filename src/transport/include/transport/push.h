// The sending side of the two one-shot peer deliveries: one operation
// (a chat message) and one file. Each delivery is a session of its own:
// connect, client handshake against the pinned key, one sealed request at
// a time with its sealed answer, the end frame, close. Nothing is kept and
// nothing is retried; every failure is an error text for the caller.
//
// Written once over the byte-stream seam (push_over, file_ops) so the
// relay circuit runs the same exchange as the direct TCP route (push,
// push_file). Thread-safe: no shared state; each call owns its connection.
#pragma once

#include <chrono>
#include <string>

#include "transport/handshake.h"

namespace transport {

// Chunks of a file transfer; 512 bytes become 684 Base64 characters, so
// every file operation fits one cell.
inline constexpr std::size_t kFileChunk = 512;
// Read and write time-out of a direct delivery's socket (and its connect).
inline constexpr std::chrono::milliseconds kPushTimeout{60000};

// One operation over a connected stream: handshake, the operation sealed
// with seq 1, its answer, the end frame (a failed end-frame write is
// ignored). Returns the opened answer text, not parsed here.
core::Result<std::string> push_over(Reader& r, Writer& w, const Key32& pin,
                                    const Ed25519Key& identity, std::string_view op);

// push_over on a direct TCP connection to "host:port".
core::Result<std::string> push(const std::string& addr, const Key32& pin,
                               const Ed25519Key& identity, std::string_view op);

// The file-transfer sequence over an established channel: "file-begin"
// (seq 1), one "file-chunk" per 512 bytes (seq 2, 3, ...), "file-end".
// Answers to begin and chunks are not examined; the result is the opened
// answer to "file-end".
core::Result<std::string> file_ops(Reader& r, Writer& w, const Secured& keys,
                                   const std::string& from, const std::string& to,
                                   const std::string& name, ByteView data);

// Direct file delivery: connect, handshake, file_ops, end frame.
core::Result<std::string> push_file(const std::string& addr, const Key32& pin,
                                    const Ed25519Key& identity, const std::string& from,
                                    const std::string& to, const std::string& name,
                                    ByteView data);

// The three file operations as their compact JSON texts (keys sorted).
std::string file_begin_op(const std::string& from, const std::string& to, const std::string& name,
                          std::uint64_t total, const std::string& sha256_hex);
std::string file_chunk_op(std::uint64_t seq, ByteView chunk);
std::string file_end_op(std::uint64_t total);

}  // namespace transport
