// The messaging records kept outside the record store: inbox lines, peer
// bindings and groups, with the exact JSON forms of their sealed side
// files (inbox.json and groups.json pretty, peers.json compact).
//
// Writing never fails. Reading is strict, because a side file is rewritten
// whole: one record that is not what it should be rejects the whole text
// (missing, repeated or wrongly typed field), so the caller keeps the file
// aside instead of replacing it with a partial copy. Pure functions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace messaging {

// One inbox line. Fields in the order of their JSON keys.
struct InboxEntry {
  std::string title;   // "message", a page title or a file name
  std::string coord;   // "c.z.y.x" of the stored record
  std::string sha256;  // of the stored record body, lower-case hex
  std::string kind;    // "sent", "in", "page" or "file"
  std::optional<std::string> from, to;
  std::optional<std::uint64_t> ts;  // Unix seconds
  std::optional<std::string> text, room, group;
  // Beside `from`: why the sender is not verified ("key 0123…"), kept
  // apart from the name; written only when set.
  std::optional<std::string> unverified = std::nullopt;
  // Beside `to` of a group message: the members it did not reach, with
  // why; written only when set.
  std::optional<std::string> undelivered = std::nullopt;
  bool operator==(const InboxEntry&) const = default;
};

// How a handle was last reached and which key is pinned for it.
struct PeerBind {
  std::string peer;    // "host:port", a relay address (holds '/') or blank
  std::string pubkey;  // Ed25519 public key, 64 hex characters
  bool operator==(const PeerBind&) const = default;
};

// A group kept by this program.
struct GroupRecord {
  std::string id, name;
  std::vector<std::string> members;
  bool operator==(const GroupRecord&) const = default;
};

using Inbox = std::vector<InboxEntry>;  // newest first
using PeerMap = std::map<std::string, PeerBind>;
using Groups = std::vector<GroupRecord>;

inline constexpr std::size_t kInboxCap = 200;

// One record as its JSON object text (the inbox and group objects pretty
// at top level, the binding compact).
std::string inbox_entry_json(const InboxEntry& e);
std::string group_json(const GroupRecord& g);
std::string peer_bind_json(const PeerBind& b);

// The three side-file texts.
std::string inbox_json(const Inbox& inbox);      // pretty array
std::string peers_json(const PeerMap& peers);    // compact object
std::string groups_json(const Groups& groups);   // pretty array

// The inbox line of a stored chat message: `body` is the record's text (a
// "tovu-message" object whose "direction" is "sent" or "in"), `coord` its
// seat. Every writer of such a record adds exactly this line, so the line
// can be made again from the record alone. Nothing for any other text.
std::optional<InboxEntry> message_line(std::string_view coord, std::string_view body);

// The readers; the error names the field or what was expected.
core::Result<Inbox> parse_inbox(std::string_view text);
core::Result<PeerMap> parse_peers(std::string_view text);
core::Result<Groups> parse_groups(std::string_view text);

}  // namespace messaging
