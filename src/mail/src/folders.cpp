/*
 * Keeps the folder table, one JSON array page whose rows give a folder its name, attributes,
 * perhaps an account, and an index: the z plane at c 70 where its messages sit. For display, the
 * rows are parsed, ordered and thinned out. Code that changes the table works on the raw JSON rows
 * instead, so that rows the parser turns down are written back too. The functions that ensure a
 * folder look for a fitting row first and append a new one only when none is found. Seat numbers
 * run through a plane's y and x, and merging an account's duplicate INBOX planes relies on them.
 */
#include "mail/folders.h"

#include <algorithm>
#include <iostream>
#include <set>

#include "mail/accounts.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {

using sorvaline::text::ascii_iequals;
using sorvaline::text::ascii_lower;
using sorvaline::text::trim;

namespace {

std::string_view last_segment(std::string_view name) {
  std::size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string local_sent_name(const Account& a) { return "Sent (" + account_label(a) + ")"; }

}  // namespace

// Sorts a folder name into a kind whose number is also its rank in the list, 7 being everything
// else. Tests run in order and the first match wins, so "Newsletter spam" is 4, not 5. Only the
// last path segment counts after the inbox test, and leading "inbox" text is stripped from it:
// "InboxSent" becomes "sent" and gives 1, while "Work/Inbox" becomes empty and gives 7.
int folder_kind(std::string_view name) {
  std::string_view whole = trim(name);
  if (ascii_iequals(whole, "inbox")) return 0;
  std::string rest = ascii_lower(trim(last_segment(whole)));
  while (starts(rest, "inbox")) rest.erase(0, 5);
  if (starts(rest, "sent")) return 1;
  if (starts(rest, "draft")) return 2;
  // This one must match in full: "Archive 2020" falls through to 7.
  if (rest == "archive") return 3;
  if (has(rest, "junk") || has(rest, "spam")) return 4;
  if (starts(rest, "newsletter")) return 5;
  if (has(rest, "trash") || has(rest, "deleted")) return 6;
  return 7;
}

// Works in two passes over the sorted rows: the first drops repeated names within an account, the
// second hides local sent folders that a server folder stands in for.
std::vector<FolderRow> order_folders(std::vector<FolderRow> rows, const std::vector<Account>& accounts) {
  auto position = [&](const FolderRow& r) {
    for (std::size_t i = 0; i < accounts.size(); ++i)
      if (!r.account.empty() && accounts[i].id == r.account) return i;
    // One past the last account, so rows with no account or an unknown one sort behind the rest.
    return accounts.size();
  };
  struct Keyed {
    std::size_t pos;
    int kind;
    std::string lname;
    FolderRow row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(rows.size());
  for (auto& r : rows) {
    // Braced initialisers run left to right, so the three keys are read from the row before it is
    // moved.
    Keyed k{position(r), folder_kind(r.name), ascii_lower(r.name), std::move(r)};
    keyed.push_back(std::move(k));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.pos != b.pos) return a.pos < b.pos;
    if (a.kind != b.kind) return a.kind < b.kind;
    if (a.lname != b.lname) return a.lname < b.lname;
    // Among rows with the same account and name the lowest index comes first, and the pass below
    // keeps the first.
    return a.row.index < b.row.index;
  });

  std::vector<FolderRow> kept;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& k : keyed) {
    // A server row goes when an earlier row had its account and name, ignoring case. Local rows
    // are kept even then, as they hold messages under their own index.
    bool fresh = seen.emplace(ascii_lower(k.row.account), k.lname).second;
    if (fresh || is_local(k.row.attrs)) kept.push_back(std::move(k.row));
  }

  // Accounts whose server lists a sent folder: their local copy folder
  // "Sent ({label})" is hidden while it does.
  std::vector<const Account*> with_sent;
  for (const auto& a : accounts) {
    for (const auto& r : kept) {
      if (r.account == a.id && !is_local(r.attrs) && has(ascii_lower(trim(last_segment(r.name))), "sent")) {
        with_sent.push_back(&a);
        break;
      }
    }
  }
  if (with_sent.empty()) return kept;
  std::vector<FolderRow> out;
  for (auto& r : kept) {
    bool hide = false;
    if (is_local(r.attrs)) {
      for (const Account* a : with_sent) {
        // A local sent folder that names its account is matched by id, so
        // two accounts with one label never hide each other's copies.
        if (!r.account.empty() && r.account != a->id) continue;
        // A local row without an account has only the label in its name to go by.
        if (ascii_iequals(r.name, local_sent_name(*a))) hide = true;
      }
    }
    if (!hide) out.push_back(std::move(r));
  }
  return out;
}

// Gives the raw rows. A page that cannot be read is an error, not an empty table, so callers that
// add a row stop before overwriting it. A page that does not exist yet gives no rows.
core::Result<std::vector<json>> folder_table_rows(const atrest::AtRest& store) {
  auto read = store.read(kFolderDoc.at);
  if (!read.ok()) return core::fail(read.kind(), atrest::unreadable_line("folder table", kFolderDoc.at, read.failure()));
  std::vector<json> rows;
  if (!read->has_value()) return rows;
  const atrest::Bytes& body = (*read)->body;
  // The last argument turns parse exceptions off; bad text gives a value that is no array.
  json doc = json::parse(body.begin(), body.end(), nullptr, false);
  if (doc.is_array()) rows.assign(doc.begin(), doc.end());
  return rows;
}

core::Result<std::vector<FolderRow>> folders(const atrest::AtRest& store) {
  auto table = folder_table_rows(store);
  if (!table) return table.take_error();
  std::vector<FolderRow> rows;
  for (const auto& e : *table)
    if (auto r = folder_row_from_json(e)) rows.push_back(std::move(*r));
  return order_folders(std::move(rows), accounts(store));
}

// The first match in display order wins. A table that cannot be read looks the same as a missing
// folder here, so callers that need the difference must read the table themselves.
std::optional<std::uint8_t> folder_z(const atrest::AtRest& store, std::string_view name) {
  for (const auto& r : folders(store).value_or({}))
    if (ascii_iequals(r.name, name)) return r.index;
  return std::nullopt;
}

// The outer optional is empty when no folder has this index; the inner one is empty when the
// folder belongs to no account.
std::optional<std::pair<std::string, std::optional<std::string>>> folder_target(const atrest::AtRest& store,
                                                                               std::uint8_t z) {
  for (const auto& r : folders(store).value_or({})) {
    if (r.index != z) continue;
    std::optional<std::string> acct;
    if (!trim(r.account).empty()) acct = r.account;
    return std::make_pair(r.name, acct);
  }
  return std::nullopt;
}

namespace {

// A whole-number "index" (a non-negative JSON integer), else none.
std::optional<std::uint64_t> whole_index(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find(folder_key::kIndex);
  if (it == row.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // The JSON library stores a value set from a signed integer as signed even when it is positive,
  // so the unsigned test above does not cover it.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

bool name_is(const json& row, std::string_view name) {
  if (!row.is_object()) return false;
  auto it = row.find(folder_key::kName);
  return it != row.end() && it->is_string() && ascii_iequals(it->get_ref<const std::string&>(), name);
}

std::string text_of(const json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Case counts here: "Local", as local_row writes it, matches and "local" does not. The INBOX merge
// uses this to tell local rows from server rows.
bool attrs_exactly_local(const json& row) {
  auto it = row.find(folder_key::kAttrs);
  if (it == row.end() || !it->is_array()) return false;
  for (const auto& a : *it)
    if (a.is_string() && a.get_ref<const std::string&>() == "Local") return true;
  return false;
}

// The looser test, for reusing an account's local folder: either spelling will do.
bool attrs_local_any_case(const json& row) {
  auto it = row.find(folder_key::kAttrs);
  if (it == row.end() || !it->is_array()) return false;
  for (const auto& a : *it)
    if (a.is_string() && ascii_iequals(a.get_ref<const std::string&>(), "local")) return true;
  return false;
}

json local_row(std::uint8_t index, std::string_view name) {
  json row = json::object();
  row[folder_key::kAttrs] = json::array({"Local"});
  row[folder_key::kIndex] = index;
  row[folder_key::kName] = std::string(name);
  return row;
}

}  // namespace

// One past the highest index in use, so gaps are not filled: 1, 2 and 9 give 10. An empty table
// gives 1, which leaves 0 unused. A highest index of 253 still gives 254; from 254 on the table is
// full.
core::Result<std::uint8_t> next_folder_index(const std::vector<json>& rows) {
  std::uint64_t high = 0;
  for (const auto& r : rows)
    if (auto i = whole_index(r)) high = std::max(high, *i);
  if (high >= 254) return core::fail("the folder table is full");
  return static_cast<std::uint8_t>(high + 1);
}

core::Status write_folder_table(atrest::AtRest& store, const std::vector<json>& rows) {
  json arr = json(rows);
  return sorvaline::docs::rewrite_page(store, kFolderDoc.at, kFolderDoc.title, kFolderDoc.kind, compact(arr));
}

// Returns the index of the row with this name, ignoring case, or appends a local row. Account and
// attributes play no part in the match.
core::Result<std::uint8_t> ensure_local(atrest::AtRest& store, std::string_view name) {
  auto table = folder_table_rows(store);
  if (!table) return table.take_error();
  std::vector<json>& rows = *table;
  for (const auto& r : rows) {
    if (!name_is(r, name)) continue;
    auto i = whole_index(r);
    if (i && *i >= 1 && *i <= 254) return static_cast<std::uint8_t>(*i);
    // Only the first row of that name is considered. If its index is missing or outside 1 to 254,
    // a new row is added.
    break;
  }
  auto next = next_folder_index(rows);
  if (!next) return next.take_error();
  rows.push_back(local_row(*next, name));
  CORE_TRY(write_folder_table(store, rows));
  return *next;
}

core::Result<std::uint8_t> ensure_junk(atrest::AtRest& store) {
  // A local one: a server's Junk takes only its own account's mail, by a
  // move on that server.
  auto listed = folders(store);
  if (!listed) return listed.context("seat the Junk folder");
  for (const auto& r : *listed)
    if (ascii_iequals(r.name, "Junk") && (trim(r.account).empty() || is_local(r.attrs))) return r.index;
  // The table is read again in raw form, because the list above is ordered and thinned out and
  // writing it back would lose rows.
  auto table = folder_table_rows(store);
  if (!table) return table.context("seat the Junk folder");
  std::vector<json>& rows = *table;
  auto next = next_folder_index(rows);
  if (!next) return next.take_error();
  rows.push_back(local_row(*next, "Junk"));
  auto st = write_folder_table(store, rows);
  if (!st) return st.context("seat the Junk folder");
  return *next;
}

// The account must match exactly, the name in any case. Unlike ensure_local, this passes over a
// matching row with an unusable index and goes on looking.
core::Result<std::uint8_t> ensure_account_local(atrest::AtRest& store, std::string_view account,
                                                std::string_view name) {
  auto table = folder_table_rows(store);
  if (!table) return table.take_error();
  std::vector<json>& rows = *table;
  for (const auto& r : rows) {
    if (!r.is_object() || text_of(r, folder_key::kAccount) != account || !name_is(r, name) || !attrs_local_any_case(r)) continue;
    auto i = whole_index(r);
    if (i && *i >= 1 && *i <= 254) return static_cast<std::uint8_t>(*i);
  }
  auto next = next_folder_index(rows);
  if (!next) return next.take_error();
  json row = local_row(*next, name);
  row[folder_key::kAccount] = std::string(account);
  rows.push_back(std::move(row));
  CORE_TRY(write_folder_table(store, rows));
  return *next;
}

// Fills a plane row by row with 254 seats each, x and y starting at 1: seat 0 is y 1, x 1; seat
// 253 is y 1, x 254; seat 254 is y 2, x 1.
std::optional<Czyx> seat_at(std::uint8_t z, std::uint32_t n) {
  if (n >= kSeatsPerPlane) return std::nullopt;
  return Czyx{70, z, static_cast<std::uint8_t>(n / 254 + 1), static_cast<std::uint8_t>(n % 254 + 1)};
}

// The inverse of seat_at: y 2, x 1 gives 1 * 254 + 0 = 254. Coordinates with y 0, x 0 or x 255 are
// no seats, and next_seat passes over them.
std::optional<std::uint32_t> seat_number(const Czyx& at) {
  if (at.y == 0 || at.x == 0 || at.x == 255) return std::nullopt;
  return static_cast<std::uint32_t>(at.y - 1) * 254 + static_cast<std::uint32_t>(at.x - 1);
}

// One past the highest seat taken, so seats freed lower down are not used again. An empty plane
// starts at 0. The plane's size is not checked here; seat_at does that.
std::uint32_t next_seat(const atrest::AtRest& store, std::uint8_t z) {
  std::optional<std::uint32_t> high;
  for (const auto& at : store.keys()) {
    if (at.c != 70 || at.z != z) continue;
    if (auto n = seat_number(at)) high = std::max(high.value_or(0), *n);
  }
  return high ? *high + 1 : 0;
}

// Leaves the account with one INBOX plane and returns its index. With no INBOX row it adds a local
// one, with one plane it returns that, and with several it folds them into one.
core::Result<std::uint8_t> ensure_account_inbox(atrest::AtRest& store, std::string_view account) {
  std::string_view given = trim(account);
  if (given.empty()) return core::fail("an account id is needed");
  auto table = folder_table_rows(store);
  if (!table) return table.take_error();
  std::vector<json>& rows = *table;

  // Table rows may name the account by its id or its label, so both are collected next to the text
  // the caller gave. Only the first matching account adds names.
  std::vector<std::string> names{std::string(given)};
  auto add_name = [&](const std::string& n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  for (const auto& a : accounts(store)) {
    if (ascii_iequals(a.id, given) || ascii_iequals(account_label(a), given) || ascii_iequals(a.name, given)) {
      add_name(a.id);
      std::string label = account_label(a);
      if (!trim(label).empty()) add_name(label);
      break;
    }
  }
  auto names_account = [&](const json& r) {
    if (!r.is_object()) return false;
    auto it = r.find(folder_key::kAccount);
    if (it == r.end() || !it->is_string()) return false;
    for (const auto& n : names)
      if (ascii_iequals(it->get_ref<const std::string&>(), n)) return true;
    return false;
  };

  struct InboxRow {
    std::uint8_t index;
    bool local;
  };
  std::vector<InboxRow> inbox;
  for (const auto& r : rows) {
    if (!names_account(r) || !name_is(r, "INBOX")) continue;
    auto i = whole_index(r);
    if (!i) continue;
    inbox.push_back({static_cast<std::uint8_t>(*i & 0xFF), attrs_exactly_local(r)});
  }
  if (inbox.empty()) {
    // An account that has other folders but no INBOX is refused rather than given a local one.
    for (const auto& r : rows)
      if (names_account(r)) return core::fail("the account already has folders");
    auto next = next_folder_index(rows);
    if (!next) return next.take_error();
    json row = local_row(*next, "INBOX");
    row[folder_key::kAccount] = std::string(account);
    rows.push_back(std::move(row));
    CORE_TRY(write_folder_table(store, rows));
    return *next;
  }
  // A server's row wins wherever it stands in the table; if the rows are all local, the first is
  // kept.
  std::uint8_t keep = inbox.front().index;
  for (const auto& r : inbox)
    if (!r.local) {
      keep = r.index;
      break;
    }
  // Distinct planes only: two rows sharing an index must not have their records copied twice.
  std::vector<std::uint8_t> others;
  for (const auto& r : inbox)
    if (r.index != keep && std::find(others.begin(), others.end(), r.index) == others.end()) others.push_back(r.index);
  if (others.empty()) return keep;

  // Fold: copy every record of the other planes behind the kept plane's
  // highest seat, then drop the sources and their rows.
  // Every record is read first: one that cannot be read or opened would be
  // left behind in a plane whose row goes, so the fold stops before moving any.
  for (std::uint8_t z : others)
    for (const auto& at : store.keys()) {
      if (at.c != 70 || at.z != z) continue;
      auto rec = store.read(at);
      if (rec.ok()) continue;
      std::cerr << "tovu-contact: fold inbox: " << tovucoords::debug_text(at) << " cannot be read ("
                << rec.failure().display() << "); nothing was moved\n";
      // A fold that cannot go on still returns the kept plane, so the caller has an INBOX to use.
      // The table is unchanged, and a later call finds the same rows and tries again.
      return keep;
    }
  // Looked up once and counted up from there, so the copies line up behind the kept plane's own
  // records.
  std::uint32_t seat = next_seat(store, keep);
  std::vector<Czyx> sources;
  for (std::uint8_t z : others) {
    for (const auto& at : store.keys()) {
      if (at.c != 70 || at.z != z) continue;
      auto rec = store.get_record(at);
      if (!rec) continue;
      auto target = seat_at(keep, seat++);
      if (!target) {
        std::cerr << "tovu-contact: fold inbox: could not move " << tovucoords::debug_text(at)
                  << ": the INBOX plane is full\n";
        return keep;
      }
      auto st = store.put_record(*target, rec->first, rec->second);
      if (!st) {
        std::cerr << "tovu-contact: fold inbox: could not move " << tovucoords::debug_text(*target) << ": "
                  << st.error().display() << "\n";
        return keep;
      }
      sources.push_back(at);
    }
  }
  // Sources are deleted only after the last copy is written: a full plane or a failed write
  // returns earlier, with the source records still in place.
  if (!sources.empty()) {
    auto st = store.delete_records(sources);
    if (!st) std::cerr << "tovu-contact: fold inbox: could not drop the duplicate row: " << st.error().display() << "\n";
  }
  std::vector<json> left;
  for (auto& r : rows) {
    auto i = whole_index(r);
    // The range test must come before the cast, which would turn 257 into 1 and drop the wrong
    // row.
    if (i && *i <= 255 && std::find(others.begin(), others.end(), static_cast<std::uint8_t>(*i)) != others.end())
      continue;
    left.push_back(std::move(r));
  }
  // The table is written last, so the old rows still point at their planes while records are being
  // moved.
  CORE_TRY(write_folder_table(store, left));
  return keep;
}

}  // namespace mail
