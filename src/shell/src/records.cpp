/*
 * Turns inbox, peer and group records into JSON text and back. Each reader first parses the whole
 * text and checks its outer shape, then builds records entry by entry, so damage to one entry
 * costs only that entry. The writers use the same field names and leave out unset optional fields,
 * which the readers take as unset again.
 */
#include "shell/records.h"

#include <nlohmann/json.hpp>

namespace shell {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Turns the library's parse exception into an empty result; empty text also ends up there.
std::optional<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A field of the wrong type counts as missing, so callers need one check for both cases.
std::optional<std::string> text_of(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<std::vector<InboxEntry>> parse_inbox(std::string_view text) {
  auto j = parse(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<InboxEntry> out;
  for (const json& e : *j) {
    if (!e.is_object()) continue;
    auto title = text_of(e, "title"), coord = text_of(e, "coord"), sha = text_of(e, "sha256"),
         kind = text_of(e, "kind");
    if (!title || !coord || !sha || !kind) continue;
    InboxEntry in;
    in.title = *title;
    in.coord = *coord;
    in.sha256 = *sha;
    in.kind = *kind;
    in.from = text_of(e, "from");
    in.to = text_of(e, "to");
    // A time that is negative, fractional or a string leaves ts unset, but the entry is kept,
    // since ts is not a required field.
    if (auto it = e.find("ts"); it != e.end() && it->is_number_unsigned()) in.ts = it->get<std::uint64_t>();
    in.text = text_of(e, "text");
    in.room = text_of(e, "room");
    in.group = text_of(e, "group");
    out.push_back(std::move(in));
  }
  return out;
}

std::optional<PeerMap> parse_peers(std::string_view text) {
  auto j = parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  PeerMap out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (!it->is_object()) continue;
    auto peer = text_of(*it, "peer"), key = text_of(*it, "pubkey");
    if (!peer || !key) continue;
    out[it.key()] = PeerBind{*peer, *key};
  }
  return out;
}

std::optional<std::vector<GroupRecord>> parse_groups(std::string_view text) {
  auto j = parse(text);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<GroupRecord> out;
  for (const json& g : *j) {
    if (!g.is_object()) continue;
    auto id = text_of(g, "id"), name = text_of(g, "name");
    auto m = g.find("members");
    if (!id || !name || m == g.end() || !m->is_array()) continue;
    GroupRecord rec{*id, *name, {}};
    // Members that are not strings are dropped one by one: ["a","b",3] gives a and b, and the
    // group stays.
    for (const json& h : *m) {
      if (h.is_string()) rec.members.push_back(h.get<std::string>());
    }
    out.push_back(std::move(rec));
  }
  return out;
}

std::string inbox_json(const std::vector<InboxEntry>& inbox) {
  // Starts as an explicit array so that an empty inbox is written as [], which parse_inbox
  // accepts; a default value would be written as null and rejected.
  ordered_json arr = ordered_json::array();
  for (const InboxEntry& e : inbox) {
    ordered_json o;
    o["title"] = e.title;
    o["coord"] = e.coord;
    o["sha256"] = e.sha256;
    o["kind"] = e.kind;
    if (e.from) o["from"] = *e.from;
    if (e.to) o["to"] = *e.to;
    if (e.ts) o["ts"] = *e.ts;
    if (e.text) o["text"] = *e.text;
    if (e.room) o["room"] = *e.room;
    if (e.group) o["group"] = *e.group;
    arr.push_back(std::move(o));
  }
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw and nothing would be written.
  return arr.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string peers_json(const PeerMap& peers) {
  // Keeps keys in insertion order, so each entry has peer before pubkey, and handles follow the
  // map's sorted order.
  ordered_json o = ordered_json::object();
  for (const auto& [handle, b] : peers) {
    ordered_json v;
    v["peer"] = b.peer;
    v["pubkey"] = b.pubkey;
    o[handle] = std::move(v);
  }
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string groups_json(const std::vector<GroupRecord>& groups) {
  ordered_json arr = ordered_json::array();
  for (const GroupRecord& g : groups) {
    ordered_json o;
    o["id"] = g.id;
    o["name"] = g.name;
    o["members"] = g.members;
    arr.push_back(std::move(o));
  }
  return arr.dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace shell
