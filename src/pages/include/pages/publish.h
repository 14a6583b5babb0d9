// Publishing: a page and its attestation on the page plane, a listing
// record on plane 8 that the search page finds, an inbox line, and the
// listing announced to every configured relay's directory.
//
// publish_page holds the store lock for the whole call, relay
// announcements included, so two publishes never race for a seat pair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "shell/app.h"

namespace pages {

inline constexpr std::uint8_t kListingPlane = 8;
inline constexpr const char* kListingKind = "tovu-list";

struct Published {
  std::string coord;   // the page, "c.1.1.x"
  std::string sha256;  // of the page bytes, lower-case hex
  std::uint64_t seq = 0;  // the store's write sequence after the flush
};

core::Result<Published> publish_page(shell::App& app, const std::string& title, std::string_view page,
                                     const std::string& summary, bool listed);

// The listing record's body (compact, keys ascending).
std::string listing_json(const std::string& coord, const std::string& host, const std::string& sha256,
                         const std::string& summary, const std::string& title, std::uint64_t ts);

}  // namespace pages
