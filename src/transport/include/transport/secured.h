// Sealed cells: one operation (UTF-8 JSON text of 1 to 1022 bytes) padded to
// 1024 bytes and sealed with AES-256-GCM into a 1059-byte kind-3 frame.
//
// A Secured holds the two keys of one channel. Sealing is stateless (the
// caller numbers its cells). Opening keeps the highest seq accepted so far
// and refuses any cell whose seq is not above it, so a recorded cell cannot
// be replayed into the same session; copies of a Secured share that state.
// Safe to use from the channel's reading and writing threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "transport/frame.h"

namespace transport {

inline constexpr std::size_t kCellPlainLen = 1024;
inline constexpr std::size_t kCellSealedLen = 1040;
inline constexpr std::size_t kMaxOpLen = 1022;

struct ReplayWindow {
  std::mutex mu;
  bool any = false;
  std::uint64_t last = 0;
};

struct Secured {
  Secured() = default;
  Secured(const Secured&) = default;
  Secured& operator=(const Secured&) = default;
  // Each copy clears its keys when it goes.
  ~Secured();

  Key32 seal_key{};  // for cells this side sends
  Key32 open_key{};  // for cells this side receives
  std::shared_ptr<ReplayWindow> window = std::make_shared<ReplayWindow>();

  // The whole kind-3 frame, ready for write_exact.
  core::Result<Bytes> seal(std::uint64_t seq, ByteView op) const;
  // Opens a received cell; aad is frame(3, seq, empty).
  core::Result<std::string> open(std::uint64_t seq, ByteView aad, ByteView payload) const;
};

// One request and its answer over an established channel.
core::Result<std::string> send_one_op(Reader& r, Writer& w, const Secured& keys, std::uint64_t seq,
                                      ByteView op);

// Checks UTF-8 the strict way (no overlongs, surrogates or values past
// U+10FFFF); the reason names the byte offset.
core::Status check_utf8(ByteView text);

}  // namespace transport
