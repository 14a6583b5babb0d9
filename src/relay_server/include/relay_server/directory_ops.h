// The relay's directory requests: binding publish (14), lookup (16),
// listing publish (21), search (22) and rate (26). Each runs on its
// connection's thread, answers with at most one frame through the writer
// and returns an error text for a refusal that has no answer kind of its
// own (the connection then ends without an answer).
//
// Every statement is checked with strict Ed25519 verification under a key
// that must decode as a curve point.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay_server/tables.h"

namespace transport {

core::Status handle_bind(Writer& w, ByteView payload, RelayServerTables& t);
core::Status handle_lookup(Writer& w, ByteView payload, RelayServerTables& t);
core::Status handle_list(Writer& w, ByteView payload, RelayServerTables& t);
core::Status handle_search(Writer& w, ByteView payload, RelayServerTables& t);
core::Status handle_rate(Writer& w, ByteView payload, RelayServerTables& t);

core::Status verify_registration(const std::string& handle, const Key32& key, ByteView sig);
// The signature over this connection's challenge. Errors: "the
// registration proof has the wrong shape", "... does not verify".
core::Status verify_registration_proof(const std::string& handle, const Key32& key, ByteView challenge,
                                      ByteView sig);
core::Status verify_publish(const std::string& handle, const std::string& pub, std::uint64_t ts,
                            const std::string& sig, const std::optional<std::string>& reach);
core::Status verify_listing(const ListingEntry& e);
core::Status verify_rate(const std::string& pubkey, const std::string& sha256, std::uint64_t stars,
                         std::uint64_t ts, const std::string& sig);

// (count, average stars) of a page; (0, 0) when nobody rated it.
std::pair<std::uint32_t, double> rating_of(const Ratings& r, const std::string& sha256);

// The listing table after a new entry: same-key replacements removed,
// sorted by ts (stable), 50 oldest per host, 2,000 in all.
void add_listing(std::vector<ListingEntry>& list, ListingEntry e);

// The search answer {"listings":[...]} over a copy of the tables, leaving
// out the newest matches that would take it past one frame's payload.
std::string search_answer(const std::vector<ListingEntry>& listings, const Ratings& ratings,
                          const std::string& field, const std::string& q);

// ASCII letters to lower case (hex texts).
std::string lower_hex(std::string_view s);

}  // namespace transport
