/*
 * Turns inbox entries, groups and peer bindings into JSON text and back. The writers build ordered
 * objects, so fields appear in the order they are set. On the way in, parse_strict produces the
 * JSON value, record_shape checks each record's outer form, and Fields fetches its values by name
 * or by position; the first error ends the whole read and becomes the result. message_line stands
 * apart: it builds an inbox entry from a stored message body and answers anything unsuitable with
 * an empty optional instead of an error.
 */
#include "messaging/records.h"

#include <set>

#include <nlohmann/json.hpp>

#include "core/crypto/bytes.h"
#include "core/crypto/hash.h"

namespace messaging {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Without this handler dump throws on a string that is not valid UTF-8; with it the bad bytes are
// written as the replacement character.
constexpr auto kReplace = json::error_handler_t::replace;

// A default-constructed JSON value is null, so an absent string is written as null, which opt_text
// reads back as absent.
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(); }

ordered_json entry_value(const InboxEntry& e) {
  ordered_json o = ordered_json::object();
  o["title"] = e.title;
  o["coord"] = e.coord;
  o["sha256"] = e.sha256;
  o["kind"] = e.kind;
  o["from"] = opt(e.from);
  o["to"] = opt(e.to);
  o["ts"] = e.ts ? ordered_json(*e.ts) : ordered_json();
  o["text"] = opt(e.text);
  o["room"] = opt(e.room);
  o["group"] = opt(e.group);
  // These two keys are left out when unset, while the optional fields above are always written, as
  // null if need be. The key names must match the table in read_entry, or a written entry would
  // not read back in full.
  if (e.unverified) o["unverified"] = *e.unverified;
  if (e.undelivered) o["undelivered"] = *e.undelivered;
  return o;
}

ordered_json group_value(const GroupRecord& g) {
  ordered_json o = ordered_json::object();
  o["id"] = g.id;
  o["name"] = g.name;
  o["members"] = ordered_json::array();
  for (const auto& m : g.members) o["members"].push_back(m);
  return o;
}

ordered_json bind_value(const PeerBind& b) {
  ordered_json o = ordered_json::object();
  o["peer"] = b.peer;
  o["pubkey"] = b.pubkey;
  return o;
}

// --- reading ---

std::string invalid_type(const json& v, const std::string& expected) {
  return "invalid type: " + std::string(v.type_name()) + ", expected " + expected;
}

// Parses one JSON value; a field repeated inside a record object (the
// objects one level below the top value) rejects the text. Repeats deeper
// down, in values the readers skip, are left alone.
core::Result<json> parse_strict(std::string_view text) {
  // The callback sees depths: in [{"a":1,"a":2}] the array starts at depth 0, the object at 1 and
  // its keys at 2, so the second "a" is caught. Clearing the set at each object start lets the
  // next record use the same names. In a peers map the handles are keys at depth 1 and are not
  // checked.
  std::set<std::string> seen;
  std::string dup;
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start && depth == 1) seen.clear();
    if (ev == json::parse_event_t::key && depth == 2 && dup.empty()) {
      std::string k = parsed.get<std::string>();
      // Only the first repeat is kept for the message; parsing goes on, because the callback
      // returns true.
      if (!seen.insert(k).second) dup = k;
    }
    return true;
  };
  try {
    json j = json::parse(text.begin(), text.end(), cb);
    if (!dup.empty()) return core::fail("duplicate field `" + dup + "`");
    return j;
  } catch (const json::exception& e) {
    // A repeat noticed before the text turned out to be malformed is reported in place of the
    // syntax error.
    if (!dup.empty()) return core::fail("duplicate field `" + dup + "`");
    return core::fail(e.what());
  }
}

// One field of a record, from its object form or its array form.
class Fields {
 public:
  // Both arguments are kept by reference or pointer, so the JSON value and the name table must
  // outlive this object.
  Fields(const json& v, const char* const* names) : v_(v), names_(names) {}

  // An index stands for a name in the object form and for a position in the array form, so the
  // order of a name table is part of the array format. A short array and a missing key both give a
  // null pointer.
  const json* get(std::size_t i) const {
    if (v_.is_object()) {
      auto it = v_.find(names_[i]);
      return it == v_.end() ? nullptr : &*it;
    }
    return i < v_.size() ? &v_[i] : nullptr;
  }
  core::Result<std::string> text(std::size_t i) const {
    const json* f = get(i);
    if (!f) return core::fail("missing field `" + std::string(names_[i]) + "`");
    if (!f->is_string()) return core::fail(invalid_type(*f, "a string"));
    return f->get<std::string>();
  }
  core::Result<std::optional<std::string>> opt_text(std::size_t i) const {
    const json* f = get(i);
    // Missing and null mean the same here, but a value of another type is still an error.
    if (!f || f->is_null()) return std::optional<std::string>{};
    if (!f->is_string()) return core::fail(invalid_type(*f, "a string"));
    return std::optional<std::string>(f->get<std::string>());
  }

 private:
  const json& v_;
  const char* const* names_;
};

// The record must be an object or an array of at least `required` and at
// most `n` values.
core::Status record_shape(const json& v, const std::string& what, std::size_t required, std::size_t n) {
  // An object passes whatever keys it has: a missing required field is found later by Fields, and
  // an unknown key is ignored.
  if (v.is_object()) return core::ok();
  if (!v.is_array()) return core::fail(invalid_type(v, what));
  // For an inbox entry, required is 3 and n is 10, so an array of 2 fails with "invalid length 2,
  // expected struct InboxEntry with 10 elements", while one of 3 passes.
  if (v.size() < required)
    return core::fail("invalid length " + std::to_string(v.size()) + ", expected " + what + " with " +
                      std::to_string(n) + " elements");
  if (v.size() > n)
    return core::fail("invalid length " + std::to_string(v.size()) + ", expected " + what + " with " +
                      std::to_string(n) + " elements");
  return core::ok();
}

// Assigns the value of a result, or returns its error from the function that uses the macro. The
// expression is evaluated once, and the do-while form makes the whole a single statement.
#define MSG_TRY_SET(dst, expr)                \
  do {                                        \
    auto r_ = (expr);                         \
    if (!r_) return r_.take_error();          \
    dst = std::move(r_.value());              \
  } while (0)

core::Result<InboxEntry> read_entry(const json& v) {
  static const char* const names[] = {"title", "coord", "sha256", "kind",  "from",      "to",
                                      "ts",    "text",  "room",   "group", "unverified", "undelivered"};
  // The array form is the older one and has no verdict.
  CORE_TRY(record_shape(v, "struct InboxEntry", 3, 10));
  Fields f(v, names);
  InboxEntry e;
  MSG_TRY_SET(e.title, f.text(0));
  MSG_TRY_SET(e.coord, f.text(1));
  MSG_TRY_SET(e.sha256, f.text(2));
  // An absent kind keeps the default of InboxEntry, but an explicit null is refused, unlike in the
  // fields read through opt_text.
  if (const json* k = f.get(3)) {
    if (!k->is_string()) return core::fail(invalid_type(*k, "a string"));
    e.kind = k->get<std::string>();
  }
  MSG_TRY_SET(e.from, f.opt_text(4));
  MSG_TRY_SET(e.to, f.opt_text(5));
  if (const json* ts = f.get(6); ts && !ts->is_null()) {
    // The parser marks an integer without a minus sign as unsigned, so 5 is accepted while -5 and
    // 5.0 are refused.
    if (!ts->is_number_unsigned()) return core::fail(invalid_type(*ts, "u64"));
    e.ts = ts->get<std::uint64_t>();
  }
  MSG_TRY_SET(e.text, f.opt_text(7));
  MSG_TRY_SET(e.room, f.opt_text(8));
  MSG_TRY_SET(e.group, f.opt_text(9));
  // Positions 10 and 11 can be filled only from the object form, since record_shape stops an array
  // at 10 values.
  MSG_TRY_SET(e.unverified, f.opt_text(10));
  MSG_TRY_SET(e.undelivered, f.opt_text(11));
  return e;
}

core::Result<GroupRecord> read_group(const json& v) {
  static const char* const names[] = {"id", "name", "members"};
  CORE_TRY(record_shape(v, "struct GroupRecord", 3, 3));
  Fields f(v, names);
  GroupRecord g;
  MSG_TRY_SET(g.id, f.text(0));
  MSG_TRY_SET(g.name, f.text(1));
  const json* m = f.get(2);
  // An empty member list is valid, but a missing one is not, and one member that is not a string
  // rejects the group.
  if (!m) return core::fail("missing field `members`");
  if (!m->is_array()) return core::fail(invalid_type(*m, "a sequence"));
  for (const json& h : *m) {
    if (!h.is_string()) return core::fail(invalid_type(h, "a string"));
    g.members.push_back(h.get<std::string>());
  }
  return g;
}

core::Result<PeerBind> read_bind(const json& v) {
  static const char* const names[] = {"peer", "pubkey"};
  CORE_TRY(record_shape(v, "struct PeerBind", 2, 2));
  Fields f(v, names);
  PeerBind b;
  MSG_TRY_SET(b.peer, f.text(0));
  MSG_TRY_SET(b.pubkey, f.text(1));
  return b;
}

template <class T, class Read>
core::Result<std::vector<T>> read_list(std::string_view text, Read read) {
  auto j = parse_strict(text);
  if (!j) return j.take_error();
  if (!j->is_array()) return core::fail(invalid_type(*j, "a sequence"));
  std::vector<T> out;
  out.reserve(j->size());
  for (const json& v : *j) {
    // One bad record fails the whole list, so a caller never gets a partly read result. An empty
    // array gives an empty list.
    auto r = read(v);
    if (!r) return r.take_error();
    out.push_back(std::move(r.value()));
  }
  return out;
}

}  // namespace

std::string inbox_entry_json(const InboxEntry& e) { return entry_value(e).dump(2, ' ', false, kReplace); }
std::string group_json(const GroupRecord& g) { return group_value(g).dump(2, ' ', false, kReplace); }
// An indent of -1 puts the output on a single line, as in peers_json, whereas entries and groups
// are indented by 2.
std::string peer_bind_json(const PeerBind& b) { return bind_value(b).dump(-1, ' ', false, kReplace); }

std::string inbox_json(const Inbox& inbox) {
  ordered_json a = ordered_json::array();
  for (const auto& e : inbox) a.push_back(entry_value(e));
  return a.dump(2, ' ', false, kReplace);
}

std::string peers_json(const PeerMap& peers) {
  // Keys come out in the map's (byte) order.
  ordered_json o = ordered_json::object();
  for (const auto& [handle, b] : peers) o[handle] = bind_value(b);
  return o.dump(-1, ' ', false, kReplace);
}

std::string groups_json(const Groups& groups) {
  ordered_json a = ordered_json::array();
  for (const auto& g : groups) a.push_back(group_value(g));
  return a.dump(2, ' ', false, kReplace);
}

std::optional<InboxEntry> message_line(std::string_view coord, std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto direction = text("direction");
  // An absent type compares unequal to the literal, so it is turned away like a wrong one.
  if (text("type") != "tovu-message" || !direction || (*direction != "sent" && *direction != "in")) return std::nullopt;
  InboxEntry e;
  e.title = "message";
  e.coord = std::string(coord);
  // The hash covers the body bytes exactly as passed in, not the parsed JSON written out again, so
  // it changes with spacing or key order too.
  e.sha256 = core::crypto::sha256_hex(core::crypto::as_bytes(body));
  e.kind = *direction;
  e.from = text("from");
  e.to = text("to");
  // A timestamp that is not an unsigned integer is dropped and the entry kept, where read_entry
  // would fail.
  if (auto ts = j.find("ts"); ts != j.end() && ts->is_number_unsigned()) e.ts = ts->get<std::uint64_t>();
  e.text = text("text");
  e.room = text("room");
  e.group = text("group");
  e.unverified = text("unverified");
  e.undelivered = text("undelivered");
  return e;
}

core::Result<Inbox> parse_inbox(std::string_view text) { return read_list<InboxEntry>(text, read_entry); }
core::Result<Groups> parse_groups(std::string_view text) { return read_list<GroupRecord>(text, read_group); }

core::Result<PeerMap> parse_peers(std::string_view text) {
  auto j = parse_strict(text);
  if (!j) return j.take_error();
  if (!j->is_object()) return core::fail(invalid_type(*j, "a map"));
  PeerMap out;
  // A handle that stands twice keeps its later binding (the parser did so).
  for (auto it = j->begin(); it != j->end(); ++it) {
    // Each binding may be an object or a pair in the order peer, pubkey; a bad one rejects the
    // whole map.
    auto b = read_bind(it.value());
    if (!b) return b.take_error();
    out[it.key()] = std::move(b.value());
  }
  return out;
}

}  // namespace messaging
