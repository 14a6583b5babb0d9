// The messaging records the application holds in memory and keeps in its
// sealed side files: inbox lines, peer bindings and groups, with their JSON
// forms. Reading is defensive: a side file that is not the expected JSON
// gives the empty default, and a single entry that lacks a required field
// is passed over rather than spoiling the rest.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct InboxEntry {
  std::string title, coord, sha256;
  std::string kind;  // "sent", "in", "page" or "file"
  std::optional<std::string> from, to;
  std::optional<std::uint64_t> ts;  // Unix seconds
  std::optional<std::string> text, room, group;
};

struct PeerBind {
  std::string peer;    // "host:port" or a relay path
  std::string pubkey;  // pinned Ed25519 public key, hex
};

struct GroupRecord {
  std::string id, name;
  std::vector<std::string> members;
};

using PeerMap = std::map<std::string, PeerBind>;

// Nothing when the text is not JSON of the right shape at all.
std::optional<std::vector<InboxEntry>> parse_inbox(std::string_view json);
std::optional<PeerMap> parse_peers(std::string_view json);
std::optional<std::vector<GroupRecord>> parse_groups(std::string_view json);

std::string inbox_json(const std::vector<InboxEntry>& inbox);  // compact
std::string peers_json(const PeerMap& peers);                  // compact
std::string groups_json(const std::vector<GroupRecord>& groups);  // pretty

}  // namespace shell
