// A folder's list lines: the reader's cache of them, its catch-up from the
// store's write journal, and the saved form that carries it between runs.
#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "mail/reader.h"
#include "mail/text.h"
#include "page_data.h"

namespace mail {
namespace {

using Rows = std::vector<ListedRow>;

bool in_plane(std::uint8_t z, const tovucoords::Czyx& at) { return at.c == 70 && at.z == z; }

// The line of a record as read: a damaged one is listed, saying so.
std::optional<ListedRow> read_line(const tovucoords::Czyx& at, const atrest::StoreResult<atrest::Record>& rec) {
  if (!rec.ok()) return listed_line(damaged_row(at, rec.failure()));
  std::string_view body(reinterpret_cast<const char*>(rec->body.data()), rec->body.size());
  auto m = line_row(at, body);
  if (!m) return std::nullopt;
  return listed_line(*m);
}

// Each message goes straight to its small line (no row of every message
// held at once), in one ordered pass over the plane.
Rows read_rows(const atrest::AtRest& store, std::uint8_t z) {
  Rows out;
  auto st = store.scan([z](const tovucoords::Czyx& at) { return in_plane(z, at); },
                       [&](const tovucoords::Czyx& at, atrest::StoreResult<atrest::Record> rec) {
                         if (auto r = read_line(at, rec)) out.push_back(std::move(*r));
                         return true;
                       });
  if (!st.ok()) {
    // An image read failed part way: the listing's read, message by message.
    out.clear();
    for (const auto& m : listed_messages(store, z)) out.push_back(listed_line(m));
    return out;
  }
  std::stable_sort(out.begin(), out.end(), newest_first<ListedRow>);
  return out;
}

// Brings the lines of plane z up to date with the records written since
// (ascending coordinates): those lines are dropped, read again and merged
// into place, so a catch-up costs one pass over the lines and a read of
// what changed, not a sort of all of them. Lines a page still holds are
// copied first.
void catch_up(const atrest::AtRest& store, std::uint8_t z, const std::vector<tovucoords::Czyx>& changed,
              std::shared_ptr<Rows>& rows) {
  bool any = false;
  for (const auto& at : changed) any = any || in_plane(z, at);
  if (!any) return;
  if (rows.use_count() > 1) rows = std::make_shared<Rows>(*rows);
  Rows& r = *rows;
  std::erase_if(r, [&](const ListedRow& m) { return std::binary_search(changed.begin(), changed.end(), m.coord); });
  Rows fresh;
  for (const auto& at : changed) {
    if (!in_plane(z, at)) continue;
    auto rec = store.read(at);
    if (!rec.ok()) {
      fresh.push_back(listed_line(damaged_row(at, rec.failure())));
      continue;
    }
    if (!rec->has_value()) continue;
    std::string_view body(reinterpret_cast<const char*>((*rec)->body.data()), (*rec)->body.size());
    if (auto m = line_row(at, body)) fresh.push_back(listed_line(*m));
  }
  std::stable_sort(fresh.begin(), fresh.end(), newest_first<ListedRow>);
  const auto kept = static_cast<std::ptrdiff_t>(r.size());
  std::move(fresh.begin(), fresh.end(), std::back_inserter(r));
  // Both parts are in the listing's order, a total one (no two lines share
  // a coordinate), so the merge gives what a full sort would.
  std::inplace_merge(r.begin(), r.begin() + kept, r.end(), newest_first<ListedRow>);
}

// The cache brought to the store's current write number for plane z.
void bring_up(ListingCache& c, const atrest::AtRest& store, std::uint8_t z) {
  const std::uint64_t seq = store.store().last_seq();
  if (c.rows && c.seq && *c.seq == seq && c.z == z) return;
  auto changed = c.rows && c.seq && c.z == z ? store.store().changed_since(*c.seq) : std::nullopt;
  if (changed) {
    catch_up(store, z, *changed, c.rows);
  } else {
    c.rows = std::make_shared<Rows>(read_rows(store, z));
  }
  c.seq = seq;
  c.z = z;
}

// One saved line: [key, uid, unread, danger, from, subject, date].
std::optional<ListedRow> saved_line(const json& j, std::uint8_t z) {
  if (!j.is_array() || j.size() != 7) return std::nullopt;
  for (int i : {0, 1}) {
    if (!j[i].is_number_unsigned() || j[i].get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
  }
  if (!j[2].is_boolean() || !j[3].is_boolean()) return std::nullopt;
  for (int i : {4, 5, 6}) {
    if (!j[i].is_string()) return std::nullopt;
  }
  ListedRow r;
  r.coord = tovucoords::Czyx::from_key(static_cast<std::uint32_t>(j[0].get<std::uint64_t>()));
  if (!in_plane(z, r.coord)) return std::nullopt;
  r.uid = static_cast<std::uint32_t>(j[1].get<std::uint64_t>());
  r.unread = j[2].get<bool>();
  r.danger = j[3].get<bool>();
  r.from = j[4].get<std::string>();
  r.subject = j[5].get<std::string>();
  r.date = j[6].get<std::string>();
  r.when = short_date(r.date);
  return r;
}

}  // namespace

ListedRow listed_line(const MsgRow& m) {
  ListedRow r;
  r.coord = m.coord;
  r.uid = m.uid;
  r.unread = !has_seen_flag(m.flags);
  for (const auto& f : m.scan) r.danger = r.danger || f.weight >= 0.8;
  r.damaged = m.damage.has_value();
  r.from = m.from;
  r.subject = m.subject;
  r.date = m.date;
  r.when = short_date(r.date);
  return r;
}

std::shared_ptr<const std::vector<ListedRow>> folder_listing(ReaderState* st, const atrest::AtRest& store,
                                                             std::uint8_t z) {
  if (!st) return std::make_shared<const Rows>(read_rows(store, z));
  std::lock_guard<std::mutex> g(st->listing_mu);
  bring_up(st->listing, store, z);
  return st->listing.rows;
}

void follow_writes(ReaderState& st, const atrest::AtRest& store, std::optional<std::uint8_t> z) {
  if (!z) {
    std::lock_guard<std::mutex> g(st.listing_mu);
    if (!st.listing.rows) return;
    z = st.listing.z;
  }
  make_room(st.room, page_bytes(kHeadAllowance, folder_listing(&st, store, *z)->size()));
}

std::optional<std::string> listing_text(ReaderState& st, const atrest::AtRest& store) {
  std::lock_guard<std::mutex> g(st.listing_mu);
  ListingCache& c = st.listing;
  // A folder never listed in this run: nothing to save.
  if (!c.rows || !c.seq) return std::nullopt;
  bring_up(c, store, c.z);
  json rows = json::array();
  for (const auto& r : *c.rows) {
    // A line that says its record could not be read is not carried over:
    // the next start reads the folder again and finds the damage afresh,
    // or finds the record sound when what was wrong was the side index
    // that pointed at it (the store then no longer takes that index).
    if (r.damaged) return std::nullopt;
    rows.push_back(json::array({r.coord.key(), r.uid, r.unread, r.danger, r.from, r.subject, r.date}));
  }
  json doc = json::object();
  doc["seq"] = *c.seq;
  doc["z"] = c.z;
  doc["rows"] = std::move(rows);
  return compact(doc);
}

bool take_listing(ReaderState& st, const atrest::AtRest& store, std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  auto seq = doc.find("seq"), z = doc.find("z"), rows = doc.find("rows");
  if (seq == doc.end() || z == doc.end() || rows == doc.end() || !seq->is_number_unsigned() ||
      !z->is_number_unsigned() || !rows->is_array())
    return false;
  const auto plane = z->get<std::uint64_t>();
  if (plane == 0 || plane > 254) return false;
  const auto zz = static_cast<std::uint8_t>(plane);
  // Only the store exactly as this open found it: any later number could
  // name another history (a crash lost writes and new ones took their
  // numbers). Writes since the open are caught up from the journal.
  const std::uint64_t at = seq->get<std::uint64_t>();
  if (at != store.store().open_seq()) return false;
  auto since = store.store().changed_since(at);
  if (!since) return false;
  auto held = std::make_shared<Rows>();
  held->reserve(rows->size());
  std::unordered_set<std::uint32_t> keys;
  for (const auto& j : *rows) {
    auto r = saved_line(j, zz);
    if (!r || !keys.insert(r->coord.key()).second) return false;
    held->push_back(std::move(*r));
  }
  if (!std::is_sorted(held->begin(), held->end(), newest_first<ListedRow>)) return false;
  // The very messages of the folder: lines changed since the open are
  // read again anyway, every other one must be there, and only those.
  auto was_changed = [&](const tovucoords::Czyx& c) { return std::binary_search(since->begin(), since->end(), c); };
  std::size_t kept_now = 0, kept_saved = 0;
  for (const auto& c : store.keys()) {
    if (!in_plane(zz, c) || was_changed(c)) continue;
    if (!keys.count(c.key())) return false;
    ++kept_now;
  }
  for (const auto& r : *held) kept_saved += !was_changed(r.coord);
  if (kept_now != kept_saved) return false;
  std::lock_guard<std::mutex> g(st.listing_mu);
  st.listing = ListingCache{at, zz, std::move(held)};
  return true;
}

}  // namespace mail
