// "TTR1" relay frames: magic, kind, 16-bit big-endian payload length, the
// payload. Each frame goes out as one binary WebSocket message; the reader
// takes frames from the byte stream by exact counts. Pure functions.
#pragma once

#include <cstdint>

#include "transport/stream.h"

namespace transport {

inline constexpr std::size_t kRelayHeaderLen = 7;
inline constexpr std::size_t kMaxRelayPayload = 65535;

// The kinds, both directions (who sends and reads each is told where it
// is used).
namespace relay_kind {
inline constexpr std::uint8_t kRegister = 1;
inline constexpr std::uint8_t kRegistered = 2;
inline constexpr std::uint8_t kOffer = 3;
inline constexpr std::uint8_t kBridge = 4;
inline constexpr std::uint8_t kReady = 5;
inline constexpr std::uint8_t kMessage = 6;
inline constexpr std::uint8_t kJoin = 7;
inline constexpr std::uint8_t kOffline = 8;
inline constexpr std::uint8_t kDeposit = 9;
inline constexpr std::uint8_t kStored = 10;
inline constexpr std::uint8_t kDelivery = 11;
inline constexpr std::uint8_t kAck = 12;
inline constexpr std::uint8_t kRefused = 13;
inline constexpr std::uint8_t kBind = 14;
inline constexpr std::uint8_t kBound = 15;
inline constexpr std::uint8_t kLookup = 16;
inline constexpr std::uint8_t kFound = 17;
inline constexpr std::uint8_t kNoSuchHandle = 18;
inline constexpr std::uint8_t kPresence = 19;
inline constexpr std::uint8_t kPresent = 20;
inline constexpr std::uint8_t kList = 21;
inline constexpr std::uint8_t kSearch = 22;
inline constexpr std::uint8_t kDirectory = 23;
inline constexpr std::uint8_t kRateLimited = 25;
inline constexpr std::uint8_t kRate = 26;
inline constexpr std::uint8_t kRated = 27;
inline constexpr std::uint8_t kRateRefused = 28;
// After kind 2: the relay's fresh challenge (32 random bytes), the
// client's signature over it (64 bytes), and the relay's empty answer once
// the connection holds the handle. Only a proven registration gets offers
// and mail.
inline constexpr std::uint8_t kChallenge = 29;
inline constexpr std::uint8_t kProof = 30;
inline constexpr std::uint8_t kProven = 31;
inline constexpr std::size_t kChallengeLen = 32;
}  // namespace relay_kind

// The two fixed answers.
inline constexpr std::string_view kOkText = "{\"ok\":true}";
inline constexpr std::string_view kNoSuchHandleText = "{\"error\":\"no such handle\"}";

struct RelayFrame {
  std::uint8_t kind = 0;
  Bytes payload;
};

// The whole frame in one buffer. A payload over 65,535 bytes cannot be
// framed: "a relay frame holds at most 65535 bytes ({n} given)".
core::Result<Bytes> relay_frame(std::uint8_t kind, ByteView payload);

// One frame from a byte stream. Errors: "reading: {reason}", "peer did not
// start with TTR1". The kind is not judged here.
core::Result<RelayFrame> read_relay_frame(Reader& r);

// Frames and writes one frame with one write_exact.
core::Status write_relay_frame(Writer& w, std::uint8_t kind, ByteView payload);

}  // namespace transport
