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
#include <utility>
#include <vector>

#include "atrest/atrest.h"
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
  std::string html, text;
  std::optional<std::pair<double, std::string>> spam;  // (score, source)
  std::vector<Finding> scan;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, ascending
};

// One row from a message body (any JSON; other shapes give defaults).
MsgRow msg_row(const Czyx& at, const json& body);

// Plane z, newest first: falling uid, then falling seat.
std::vector<MsgRow> messages(const atrest::AtRest& store, std::uint8_t z);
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

FolderCounts folder_counts(const atrest::AtRest& store);

// The same counts, kept between calls and worked out again only when the
// store has been written since (its sequence number moved), so a poll of
// an unchanged store costs a key listing and no record reads.
class CountsIndex {
 public:
  const FolderCounts& counts(const atrest::AtRest& store);

 private:
  std::optional<std::uint64_t> seq_;
  FolderCounts counts_;
};

// {"folders":[{"count","folder","name","unread"}...]} in folder order.
std::string counts_json(const atrest::AtRest& store);
std::string counts_json_from(const atrest::AtRest& store, const FolderCounts& counts);

struct UnreadSummary {
  std::uint64_t total = 0;
  std::vector<json> entries;  // {"folder","name","unread"} per INBOX with unread mail
};
UnreadSummary unread_summary(const atrest::AtRest& store);
UnreadSummary unread_summary_from(const atrest::AtRest& store, const FolderCounts& counts);

}  // namespace mail
