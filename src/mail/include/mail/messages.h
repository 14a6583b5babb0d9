// Stored messages (70.z.y.x, z from 1): the typed row of a listed message,
// the listing of one folder, uid and coordinate lookups, per-folder counts
// and the two polled JSON answers built from them.
//
// Readers never fail: missing records, unreadable bodies and missing keys
// give skipped rows, zero counts or defaults. Run under the caller's store
// lock; CountsIndex has no lock of its own either.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"

namespace mail {

struct Finding {
  std::string kind, detail;
  double weight = 0;
};

struct MsgRow {
  Czyx coord{};
  std::uint32_t uid = 0;
  std::string from, to, cc, subject, date;
  std::vector<std::string> flags;
  std::uint64_t bytes = 0;
  std::string content_type;
  std::vector<std::string> attachments;
  std::vector<std::pair<std::string, std::string>> attachment_info;  // (name, magic)
  // Where the attachment bytes come from for a copy in a local folder: kept
  // in the record itself, or its original still on a server folder.
  bool parts_kept = false, server_source = false;
  std::string html, text;
  std::optional<std::pair<double, std::string>> spam;  // (score, source)
  std::vector<Finding> scan;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, ascending
  // Set when the record is there but cannot be read (damaged, or a sealed
  // body that does not open): the row still lists it, its subject saying so.
  std::optional<std::string> damage;
};

// The row of a message whose record cannot be read.
MsgRow damaged_row(const Czyx& at, const atrest::StoreError& e);
// The row of the message at `at` with its bodies: nothing when it is
// absent or not JSON, a damaged row when it cannot be read.
std::optional<MsgRow> stored_row(const atrest::AtRest& store, const Czyx& at);

// One row from a message body (any JSON; other shapes give defaults).
MsgRow msg_row(const Czyx& at, const json& body);

// Plane z, newest first: falling uid, then falling seat.
std::vector<MsgRow> messages(const atrest::AtRest& store, std::uint8_t z);
// The row of a listing, without the two bodies (html and text stay
// empty): those long values are skipped by the member scan, not parsed.
// The same row as msg_row with its bodies dropped (the text kept when
// asked); a body that is not JSON gives none.
std::optional<MsgRow> listed_row(const Czyx& at, std::string_view body, bool with_text = false);
// Only what a list line shows (uid, from, subject, date, flags, scan), the
// same values as msg_row's; every other member is skipped, not parsed.
std::optional<MsgRow> line_row(const Czyx& at, std::string_view body);
// `messages` without bodies, read in one ordered pass over the plane.
std::vector<MsgRow> listed_messages(const atrest::AtRest& store, std::uint8_t z);
// The order of `messages`: falling uid, then falling seat (of any row
// with a `uid` and a `coord`).
template <class Row>
bool newest_first(const Row& a, const Row& b) {
  if (a.uid != b.uid) return a.uid > b.uid;
  if (a.coord.y != b.coord.y) return a.coord.y > b.coord.y;
  return a.coord.x > b.coord.x;
}
void sort_newest_first(std::vector<MsgRow>& rows);
std::optional<std::uint32_t> msg_uid(const atrest::AtRest& store, const Czyx& at);
// A "c.z.y.x" text naming a message: c 70, z not 0.
std::optional<Czyx> parse_msg(std::string_view text);

struct PlaneCount {
  std::uint64_t total = 0, unread = 0;
  bool operator==(const PlaneCount&) const = default;
};
using FolderCounts = std::map<std::uint8_t, PlaneCount>;

// Whether a stored body counts as unread in the folder counts: JSON, and
// no "flags" array or none of its texts contains "Seen".
bool counts_as_unread(std::string_view body);

// What the counts keep of one message: whether it counts as unread, its
// "uid" as `msg_uid` reads it (0 when there is none), and the key of the
// list its headers show (`list_key`, empty for none).
// `unreadable`: its record could not be read (damaged), so it counts in
// its folder's total and as read, for this run only.
struct Counted {
  bool unread = false;
  std::uint32_t uid = 0;
  std::string list;
  bool unreadable = false;
  bool operator==(const Counted&) const = default;
};
Counted counted_body(std::string_view body);

FolderCounts folder_counts(const atrest::AtRest& store);

// The same counts (and each message's uid), kept between calls. After a write it catches up from
// the store's write journal, reading only the records written since, and
// reads every record again only when the journal does not reach back (a
// fresh index, or more writes than the journal keeps).
//
// Its saved form (`saved_text`) lets the next start skip that first full
// read: `take_saved` accepts it only when it names the write number the
// store was opened at and the very messages the store holds, so a store
// that another program (or a recovered crash) changed is read again.
class CountsIndex {
 public:
  const FolderCounts& counts(const atrest::AtRest& store);
  // The counts as of the store's current write number, as JSON text; save
  // it only once the store is flushed up to there.
  std::string saved_text(const atrest::AtRest& store);
  // Whether `text` was taken up (otherwise the index is left as it was).
  bool take_saved(const atrest::AtRest& store, std::string_view text);
  // Whether the index has counted the store at all in this run.
  bool known() const { return seq_.has_value(); }
  // Whether a message it counts could not be read: such counts are not
  // carried to the next start, which reads the store again and finds the
  // damage afresh, or the record sound when what was wrong was the side
  // index that pointed at it.
  bool holds_unreadable() const { return unreadable_ != 0; }
  // The highest "uid" among the messages of plane z (0 when none has one),
  // as of the store's current write number.
  std::uint32_t highest_uid(const atrest::AtRest& store, std::uint8_t z);
  // How many lists the stored mail shows (the rows of `mail_lists`), as of
  // the store's current write number.
  std::size_t list_count(const atrest::AtRest& store);

 private:
  void rebuild(const atrest::AtRest& store);
  void count(const atrest::AtRest& store, const Czyx& at);
  void tally(const Czyx& at, Counted c);
  void uncount(const Czyx& at);

  std::optional<std::uint64_t> seq_;
  FolderCounts counts_;
  // Every counted message by store key.
  std::unordered_map<std::uint32_t, Counted> held_;
  // Messages per list key.
  std::unordered_map<std::string, std::uint32_t> lists_;
  std::size_t unreadable_ = 0;  // held entries whose record could not be read
};

// {"folders":[{"count","folder","name","unread"}...]} in folder order. A
// message that cannot be read counts in its folder's total (never as
// unread); a folder table that cannot be read is its error (folders), not
// an empty list.
core::Result<std::string> counts_json(const atrest::AtRest& store);
core::Result<std::string> counts_json_from(const atrest::AtRest& store, const FolderCounts& counts);

struct UnreadSummary {
  std::uint64_t total = 0;
  std::vector<json> entries;  // {"folder","name","unread"} per INBOX with unread mail
};
// The same error as counts_json when the folder table cannot be read.
core::Result<UnreadSummary> unread_summary(const atrest::AtRest& store);
core::Result<UnreadSummary> unread_summary_from(const atrest::AtRest& store, const FolderCounts& counts);

}  // namespace mail
