// The relay's three record files, side by side in its store directory:
// rendezvous.json and listings.json (pretty arrays), ratings.json (compact
// object). No file ends with a line feed.
//
// Saves copy the table under its lock, let go, and write the file whole
// through a synced temporary file; saves of one file run one at a time,
// so an older snapshot never lands after a newer one.
#pragma once

#include <string>
#include <vector>

#include "relay_server/tables.h"

namespace transport {

std::string listings_path_beside(const std::string& rendezvous_path);
std::string ratings_path_beside(const std::string& rendezvous_path);

std::string rendezvous_text(const std::vector<RendezvousEntry>& entries);
std::string listings_text(const std::vector<ListingEntry>& entries);
std::string ratings_text(const Ratings& r);

// Errors: "the bindings could not be saved at {path}: {reason}" (and the
// listings and ratings counterparts).
core::Status save_rendezvous(const std::string& path, RelayServerTables& t);
core::Status save_listings(const std::string& path, RelayServerTables& t);
core::Status save_ratings(const std::string& path, RelayServerTables& t);

// Loads the three files into the tables, logging "{n} listing(s) loaded",
// "{n} handle binding(s) loaded", "{n} rated page(s) loaded" for each file
// found. A missing file leaves its table empty. A damaged listings or
// ratings file is moved aside (logged) and its table starts empty. A
// damaged or unreadable bindings file fails the load: a relay that forgot
// its bindings would let anyone take any handle, so it does not start.
core::Status load_tables(const std::string& path, RelayServerTables& t);

}  // namespace transport
