// The relay's client questions: lookup of a handle's binding, presence,
// publishing, searching and rating a listing. Each opens a WebSocket of
// its own to the relay named by a reach text ("host:port/path"), sends one
// relay frame, reads one answer frame (at most 65,535 bytes, bounded by
// the frame format before anything is allocated) and closes. Nothing is
// retried, cached or logged; every failure is an error text.
//
// Thread-safe: no shared state; any number may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/crypto/ed25519.h"
#include "transport/handshake.h"
#include "core/result.h"
#include "transport/relay_frame.h"
#include "transport/ws.h"

namespace transport {

// A handle's binding as a relay's lookup answers it.
struct Binding {
  std::string pub;  // the key text as the relay sent it
  std::uint64_t ts = 0;
  std::optional<std::string> reach;  // only when the record names one
};

inline constexpr const char* kRateLimitedText =
    "the relay is limiting requests from this address \xE2\x80\x94 wait a moment and try again";

// Connects to the relay of a reach text (its timeouts: 20 s each way).
core::Result<WsConn> relay_connect(const std::string& reach);
// One request frame and its one answer frame on a connection of its own.
core::Result<RelayFrame> relay_exchange(const std::string& reach, std::uint8_t kind, ByteView payload);

// Nothing when the relay has no record of the handle.
core::Result<std::optional<Binding>> lookup_handle(const std::string& reach, const std::string& handle);
// Whether the handle holds a live registration at the relay.
core::Result<bool> presence(const std::string& reach, const std::string& handle);
core::Status publish_listing(const std::string& reach, const Ed25519Key& identity, const std::string& host,
                             const std::string& coord, const std::string& title, const std::string& summary,
                             const std::string& sha256);
// The listing objects as the relay sent them (each possibly with "rating").
core::Result<std::vector<nlohmann::json>> search_listings(const std::string& reach, const std::string& field,
                                                          const std::string& q);
// (average, count) after the rating.
core::Result<std::pair<double, std::uint32_t>> rate_listing(const std::string& reach, const Ed25519Key& identity,
                                                            const std::string& sha256, std::uint8_t stars);

// The answers' readings, apart from the connection (for tests).
core::Result<std::optional<Binding>> read_lookup_answer(const RelayFrame& f);
core::Result<bool> read_presence_answer(const RelayFrame& f);
core::Result<std::vector<nlohmann::json>> read_search_answer(const RelayFrame& f);
core::Result<std::pair<double, std::uint32_t>> read_rate_answer(const RelayFrame& f);

}  // namespace transport
