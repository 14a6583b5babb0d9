// The relay directory's two signed records. They travel between clients and
// relays (publishing, search answers) and fill the relay's files. Written
// with their fields in declaration order; read back strictly: every field
// but `reach` required ("missing field `{}`"), a key given twice refused
// ("duplicate field `{}`"), unknown keys skipped, `ts` a non-negative
// integer of 64 bits; the array of values in field order is accepted too.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace transport {

struct ListingEntry {
  std::string coord;    // "c.z.y.x" at the host
  std::string host;     // the publisher's handle
  std::string title;
  std::string summary;
  std::string sha256;   // lower-case hex of the page
  std::uint64_t ts = 0;
  std::string pubkey;   // hex of the publisher's Ed25519 key
  std::string sig;      // hex of the signature over listing_sig(...)

  bool operator==(const ListingEntry&) const = default;
};

struct RendezvousEntry {
  std::string handle;
  std::string pubkey;  // as the publisher sent it
  std::uint64_t ts = 0;
  std::string sig;
  std::optional<std::string> reach;  // absent: no "reach" key at all

  bool operator==(const RendezvousEntry&) const = default;
};

nlohmann::ordered_json to_json(const ListingEntry& e);
nlohmann::ordered_json to_json(const RendezvousEntry& e);

// From a parsed value (object or array form).
core::Result<ListingEntry> listing_from_json(const nlohmann::json& j);
core::Result<RendezvousEntry> rendezvous_from_json(const nlohmann::json& j);

// From text, refusing duplicate keys.
core::Result<ListingEntry> parse_listing(std::string_view text);

}  // namespace transport
