/*
 * Turns the relay's tables into JSON text and back. Each save function takes its file's save mutex
 * first and the table's mutex second, holds the latter only while taking its snapshot, and then
 * writes. At start, load_tables reads all the files, parses the bindings before it changes
 * anything, and then fills the tables. The caller passes the bindings path, and the other two
 * paths are derived from it.
 */
#include "relay_server/files.h"

#include "core/fs.h"
#include "core/json.h"
#include "relay_server/directory_ops.h"

namespace transport {
namespace {

// Keeps everything up to and including the last slash: "dir/rendezvous.json" gives
// "dir/listings.json". A path without a slash gives the bare name, in the working directory.
std::string beside(const std::string& path, const std::string& name) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? name : path.substr(0, slash + 1) + name;
}

std::string file_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ordered_json keeps members in the order they were inserted. The replace handler swaps bytes that
// are not valid UTF-8 for the replacement character; the default handler would throw and no file
// would be written.
template <class Entry>
std::string pretty_array(const std::vector<Entry>& entries) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const Entry& e : entries) a.push_back(to_json(e));
  return a.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Mode 0600 lets only the file's owner read and write it.
core::Status write(const std::string& path, const std::string& text, const std::string& what) {
  auto w = core::write_file_atomic(path, text, 0600);
  if (!w) return core::fail("the " + what + " could not be saved at " + path + ": " + w.error());
  return core::ok();
}

// One unreadable item fails the whole file, and the items read before it are discarded. The caller
// therefore gets a complete list or an error, and no partial table is mistaken for a full one.
template <class Entry, class Reader>
core::Result<std::vector<Entry>> parse_array(const std::string& text, Reader read) {
  auto j = core::parse_json_strict(text);
  if (!j) return j.take_error();
  if (!j->is_array()) return core::fail("the file does not hold a list");
  std::vector<Entry> out;
  for (const auto& item : *j) {
    auto e = read(item);
    if (!e) return e.take_error();
    out.push_back(std::move(*e));
  }
  return out;
}

// Values outside one to five fail the whole file, so the cast to eight bits below loses nothing. A
// page with no raters gets no entry, since entries are created only in the inner loop. If two
// spellings of one key meet, the one read last stays.
core::Result<Ratings> parse_ratings(const std::string& text) {
  auto j = core::parse_json(text);
  if (!j) return j.take_error();
  if (!j->is_object()) return core::fail("the file does not hold an object");
  Ratings out;
  for (const auto& [sha, raters] : j->items()) {
    if (!raters.is_object()) return core::fail("the ratings of " + sha + " are not an object");
    for (const auto& [key, stars] : raters.items()) {
      if (!core::is_u64(stars) || stars.get<std::uint64_t>() < 1 || stars.get<std::uint64_t>() > 5)
        return core::fail("a rating of " + sha + " is not one to five stars");
      // Files of earlier versions keyed raters by their key text as sent;
      // one key counts once, whatever the case of its hex.
      out[lower_hex(sha)][lower_hex(key)] = static_cast<std::uint8_t>(stars.get<std::uint64_t>());
    }
  }
  return out;
}

// Reads one file: nothing when absent; an error when it exists but cannot
// be read (those are never moved or overwritten).
core::Result<std::optional<std::string>> read_existing(const std::string& path) {
  // The size limit passed is 64 * 1,048,576 = 67,108,864 bytes.
  auto text = core::read_file_if_exists(path, 64u << 20);
  if (!text) return core::fail(core::ErrorKind::io, "the relay file " + path + " cannot be read: " + text.error());
  return text;
}

// A damaged file the relay can live without is kept out of the way of the
// next whole rewrite.
core::Status set_aside(const std::string& path, const std::string& why, RelayServerTables& t) {
  auto aside = core::move_aside(path, "damaged");
  // The next save would replace the damaged file, so when it cannot be moved away the load fails
  // instead.
  if (!aside)
    return core::fail(core::ErrorKind::corrupt, "the relay file " + path + " is damaged (" + why +
                      ") and cannot be moved aside: " +
                      aside.error());
  t.log("tovu-contact: relay: " + file_name(path) + " is damaged (" + why + "); kept as " + *aside +
        " and starting without it");
  return core::ok();
}

}  // namespace

std::string listings_path_beside(const std::string& p) { return beside(p, "listings.json"); }
std::string ratings_path_beside(const std::string& p) { return beside(p, "ratings.json"); }

std::string rendezvous_text(const std::vector<RendezvousEntry>& entries) { return pretty_array(entries); }
std::string listings_text(const std::vector<ListingEntry>& entries) { return pretty_array(entries); }

// Both levels are plain json objects, which sort their keys, so equal tables give the same text.
// An empty table gives {}.
std::string ratings_text(const Ratings& r) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [sha, raters] : r) {
    nlohmann::json inner = nlohmann::json::object();
    for (const auto& [key, stars] : raters) inner[key] = stars;
    j[sha] = std::move(inner);
  }
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The caller must not hold rendezvous_mu, which is locked again here. The snapshot is taken after
// the save mutex: taken before it, a slow thread could write its older copy last.
core::Status save_rendezvous(const std::string& path, RelayServerTables& t) {
  std::lock_guard<std::mutex> order(t.save_rendezvous_mu);
  std::vector<RendezvousEntry> copy;
  {
    std::lock_guard<std::mutex> g(t.rendezvous_mu);
    // The map is walked in key order, so the file lists bindings by handle.
    for (const auto& [h, e] : t.rendezvous) copy.push_back(e);
  }
  return write(path, rendezvous_text(copy), "bindings");
}

core::Status save_listings(const std::string& path, RelayServerTables& t) {
  std::lock_guard<std::mutex> order(t.save_listings_mu);
  std::vector<ListingEntry> copy;
  {
    std::lock_guard<std::mutex> g(t.listings_mu);
    copy = t.listings;
  }
  // path names the bindings file, so the listings path is derived from it here.
  return write(listings_path_beside(path), listings_text(copy), "listings");
}

core::Status save_ratings(const std::string& path, RelayServerTables& t) {
  std::lock_guard<std::mutex> order(t.save_ratings_mu);
  std::string text;
  {
    std::lock_guard<std::mutex> g(t.ratings_mu);
    // The text is built under the lock in place of a copy of the nested maps, so raters and
    // searches wait while it is made.
    text = ratings_text(t.ratings);
  }
  auto w = core::write_file_atomic(ratings_path_beside(path), text, 0600);
  if (!w) return core::fail("the ratings file: " + w.error());
  return core::ok();
}

// t.log must be set before this call: it is called for each file found, and calling an empty
// std::function throws.
core::Status load_tables(const std::string& path, RelayServerTables& t) {
  // Every file is read before any table is filled or any file moved, so a
  // bindings file that stops the start leaves the other two untouched.
  const std::string lpath = listings_path_beside(path), rpath = ratings_path_beside(path);
  auto listings_file = read_existing(lpath);
  if (!listings_file) return listings_file.take_error();
  auto bindings_file = read_existing(path);
  if (!bindings_file) return bindings_file.take_error();
  auto ratings_file = read_existing(rpath);
  if (!ratings_file) return ratings_file.take_error();

  std::optional<std::vector<RendezvousEntry>> bindings;
  // The outer value tells whether the read worked, the inner optional whether the file exists. An
  // absent file leaves bindings empty, and the table is not touched.
  if (*bindings_file) {
    auto parsed = parse_array<RendezvousEntry>(**bindings_file, rendezvous_from_json);
    if (!parsed)
      return core::fail(core::ErrorKind::corrupt, "the bindings file " + path + " is damaged (" + parsed.error() +
                        "); the relay does not start without its bindings, so that no handle is freed for "
                        "takeover: repair or remove the file");
    // Held in a local for now; the table is filled further down, after the listings step, which
    // can still end the load.
    bindings = std::move(*parsed);
  }

  if (*listings_file) {
    auto parsed = parse_array<ListingEntry>(**listings_file, listing_from_json);
    if (parsed) {
      std::lock_guard<std::mutex> g(t.listings_mu);
      // The list is taken in file order and at its full length; add_listing sorts it and applies
      // the caps at the next publish.
      t.listings = std::move(*parsed);
      t.log("tovu-contact: relay: " + std::to_string(t.listings.size()) + " listing(s) loaded");
    } else {
      CORE_TRY(set_aside(lpath, parsed.error(), t));
    }
  }
  if (bindings) {
    std::lock_guard<std::mutex> g(t.rendezvous_mu);
    // operator[] has copied e.handle as the map key before the assignment moves the entry out. If
    // a handle occurs twice, the later record stays, and the count logged below is of handles:
    // three records for two handles log 2.
    for (RendezvousEntry& e : *bindings) t.rendezvous[e.handle] = std::move(e);
    t.log("tovu-contact: relay: " + std::to_string(t.rendezvous.size()) + " handle binding(s) loaded");
  }
  if (*ratings_file) {
    auto parsed = parse_ratings(**ratings_file);
    if (parsed) {
      std::lock_guard<std::mutex> g(t.ratings_mu);
      // Replaces the whole table. The count logged is of pages, not of single ratings.
      t.ratings = std::move(*parsed);
      t.log("tovu-contact: relay: " + std::to_string(t.ratings.size()) + " rated page(s) loaded");
    } else {
      CORE_TRY(set_aside(rpath, parsed.error(), t));
    }
  }
  return core::ok();
}

}  // namespace transport
