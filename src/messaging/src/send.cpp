/*
 * Sends chat messages to one peer or to the members of a group, and keeps a local copy of what
 * went out. A send builds a JSON operation, refuses one too large for a sealed cell, then pushes
 * it straight to the peer or through a relay, depending on whether the route contains a slash. For
 * a single peer, the binding of address and key and the stored copy come after delivery, so a
 * failed send leaves neither. A caller without a pin first resolves one through a relay, which is
 * refused if it contradicts the key already bound. Group sends choose key and route per member and
 * gather outcomes that are later put into words.
 */
#include "messaging/send.h"

#include "messaging/names.h"

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/util.h"
#include "messaging/handle.h"
#include "messaging/receipts.h"
#include "ops.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"
#include "transport/push.h"
#include "transport/secured.h"

namespace messaging {
namespace {

namespace cc = core::crypto;
using nlohmann::json;
using sorvaline::text::trim;

// Stores the "sent" copy and adds its inbox line; the seat search and the
// write share one holding of the store lock, so two sends never take the
// same seat. The seat's coordinate (the earlier copy's for a message sent
// again under its identity).
core::Result<std::string> store_sent(Messaging& m, const json& rec) {
  // Rendered before the store lock is taken, so the lock covers only the seat search, the write
  // and the flush.
  const std::string body = core::pretty_json(rec);
  const std::string id = rec.contains("id") && rec["id"].is_string() ? rec["id"].get<std::string>() : "";
  std::string coord;
  {
    // An error return inside this scope leaves no inbox line and no noted identity. A record
    // without an id skips both the duplicate check and the note, so sending it again takes a new
    // seat.
    auto store = shell::lock_sound(m.app->store);
    // The same message sent again: its one copy stands.
    if (!id.empty())
      if (auto held = sent_already(m, *store, id)) return *held;
    auto at = next_message_seat(*store);
    if (!at) return at.take_error();
    CORE_TRY(sorvaline::docs::put_page(*store, *at, "message", "tovu-message", body));
    // The identity is noted only after the flush succeeds; noting it earlier would let a resend be
    // answered with a copy that may not have reached the disk.
    auto fl = store->flush();
    if (!fl.ok()) return core::fail("flush: " + fl.error().display());
    coord = core::coord_str(*at);
    if (!id.empty()) note_sent(m, id, coord);
  }
  // Runs with the store lock released, and gets the same text that was stored, because
  // lines_missing later compares the line's digest with the record's body. The inbox file itself
  // is rewritten later by the background writer.
  add_message_line(m, coord, body);
  return coord;
}

// Keeps the key as hex text, the form PeerBind holds. bind_peer returns without touching the file
// when the binding is unchanged.
void bind(Messaging& m, const std::string& handle, const std::string& peer, const Key32& key) {
  bind_peer(m, handle, PeerBind{peer, cc::hex_encode(key)});
}

// The relay client is a hook that may be unset; that case becomes an ordinary error here, so
// callers can treat it like a failed push.
core::Result<std::string> relay_push(Messaging& m, const std::string& relay, const std::string& to, const Key32& pin,
                                     const std::string& op) {
  if (!m.relay.push_via_relay) return core::fail(kNoRelayClient);
  return m.relay.push_via_relay(relay, m.app->signing_key, m.app->handle, to, pin, op);
}

}  // namespace

// The first configured relay is the home relay, so the order of app.relays matters. Empty when
// none is configured.
std::optional<std::string> home_relay(const shell::App& app) {
  if (app.relays.empty()) return std::nullopt;
  return app.relays.front();
}

// Sixteen random bytes give 32 hex digits. If no random bytes can be had the result is empty, and
// the senders then leave the id out of both the operation and the stored record.
std::string new_message_id() {
  auto bytes = core::random_bytes(16);
  return bytes ? cc::hex_encode(*bytes) : std::string();
}

// An unknown outcome must not read as "not sent": the message had already left when the connection
// ended. Every other error kind means it was not delivered.
std::string failure_note(const core::Error& e) {
  if (e.kind == core::ErrorKind::unknown)
    return "the outcome is unknown: the connection ended after the message left (" + e.text +
           "), so it may still arrive. Sending it again with the button below cannot deliver it twice.";
  return "not sent: " + e.text;
}

// The id key is left out when empty rather than sent as an empty string. nlohmann::json sorts
// object keys, so the order of the assignments does not shape the text.
std::string message_op(const std::string& from, const std::string& to, const std::string& text, std::uint64_t ts,
                       const std::string& id) {
  json op;
  op["from"] = from;
  if (!id.empty()) op["id"] = id;
  op["op"] = "msg";
  op["text"] = text;
  op["to"] = to;
  op["ts"] = ts;
  return core::compact_json(op);
}

// An error result means the message was not confirmed as delivered. Once delivery succeeds the
// result is a Sent, even if the local copy failed; that failure travels in its last field.
core::Result<Sent> send_message(Messaging& m, const std::string& to, const std::string& peer, const Key32& pin,
                                const std::string& text, const std::string& id) {
  const std::uint64_t ts = core::now_secs();
  // A resend is recognised only if the caller passes the same id again, no longer than
  // kMaxMessageIdLen. An empty or longer one is replaced by a fresh id, not shortened.
  const std::string msg_id = id.empty() || id.size() > kMaxMessageIdLen ? new_message_id() : id;
  const std::string op = message_op(m.app->handle, to, text, ts, msg_id);
  // Refused before any connection: it could never fit one sealed cell.
  if (op.size() > transport::kMaxOpLen) return core::fail("op too large for one cell");
  const std::string route(trim(peer));
  const std::string handle(trim(to));

  // A placeholder only: each branch below either overwrites it or returns.
  core::Result<std::string> note = core::fail("");
  // The slash decides the route: "host:port" is dialled directly, "host:port/path" is a relay, and
  // a blank peer falls back to the home relay.
  if (!route.empty() && route.find('/') == std::string::npos) {
    note = transport::push(peer, pin, m.app->signing_key, op);
  } else if (!route.empty()) {
    note = relay_push(m, peer, handle, pin, op);
  } else {
    auto home = home_relay(*m.app);
    if (!home) return core::fail("a message needs the peer's address (host:port) or a relay (--reach)");
    note = relay_push(m, *home, handle, pin, op);
  }
  if (!note) return note.take_error();

  // Delivered: from here on a failure is the local copy's, never "not sent".
  bind(m, handle, peer, pin);
  json rec;
  rec["type"] = "tovu-message";
  rec["direction"] = "sent";
  rec["from"] = m.app->handle;
  rec["to"] = to;
  rec["ts"] = ts;
  rec["text"] = text;
  if (!msg_id.empty()) rec["id"] = msg_id;
  auto stored = store_sent(m, rec);
  // An empty coordinate together with the error tells the caller that the peer has the message but
  // no local copy was confirmed.
  if (!stored) return Sent{"", *note, stored.error()};
  return Sent{*stored, *note, std::nullopt};
}

// A pin typed by the user wins and no relay is asked. Otherwise the key comes from the relay's
// record for the handle. Code 400 marks something the user must settle, such as a bad pin, no
// record or a changed key; 502 marks a lookup that could not be made or answered.
std::variant<Pin, PinError> resolve_pin_for_send(Messaging& m, const std::string& to, const std::string& peer,
                                                 const std::string& pin, const std::string& what) {
  if (!trim(pin).empty()) {
    auto k = parse_pubkey_hex(pin);
    if (!k) return PinError{400, "the pin is wrong: " + k.error()};
    return Pin{*k, false, std::nullopt};
  }
  std::string relay(trim(peer));
  // With no home relay either, the string stays empty, holds no slash, and so ends in the 400 just
  // below.
  if (relay.empty()) relay = home_relay(*m.app).value_or("");
  if (relay.find('/') == std::string::npos)
    return PinError{400, what + " without a pin needs a relay address (host:port/path) so the relay can look the "
                                "handle up"};
  const std::string handle(trim(to));
  if (!m.relay.lookup_handle) return PinError{502, std::string("the relay could not answer the lookup: ") + kNoRelayClient};
  auto found = m.relay.lookup_handle(relay, handle);
  if (!found) return PinError{502, "the relay could not answer the lookup: " + found.error()};
  // Two layers: a failed result means the relay gave no answer, while an empty optional inside a
  // good result means it answered that it has no record.
  if (!*found)
    return PinError{400, "the relay has no rendezvous record for that handle; ask the person for their fingerprint"};
  const RelayBinding& b = **found;
  auto k = parse_pubkey_hex(b.pubkey_hex);
  if (!k) return PinError{400, "the relay's answer is not a key: " + k.error()};
  if (auto conflict = pinned_key_conflict(m, handle, b.pubkey_hex)) return *conflict;
  // The true flag marks a key that came from a lookup, where the typed pin above carries false;
  // the record's own reach goes along with it.
  return Pin{*k, true, b.reach};
}

// A handle with no binding has nothing to conflict with. The hex is compared without regard to
// case, so "AB" and "ab" name the same key.
std::optional<PinError> pinned_key_conflict(Messaging& m, const std::string& handle, const std::string& key_hex) {
  auto peers = shell::lock_sound(m.peers);
  auto it = peers->find(handle);
  if (it != peers->end() && !sorvaline::text::ascii_iequals(it->second.pubkey, key_hex))
    return PinError{400,
                    "the relay's rendezvous record for this handle now names a different key than this app already "
                    "knows \xE2\x80\x94 refusing; the key changed"};
  return std::nullopt;
}

namespace {

MemberOutcome missed(const std::string& handle, std::string why) { return MemberOutcome{handle, false, std::move(why)}; }

// A pushed member's outcome in words: the peer's answer is JSON, the
// mailbox's a sentence of its own.
MemberOutcome pushed(const std::string& handle, const std::string& answer) {
  // rfind with position 0 is a prefix test. It must come before the JSON parse, since this
  // sentence is not JSON.
  if (answer.rfind("left in the relay's mailbox", 0) == 0)
    return MemberOutcome{handle, true, "left in the relay's mailbox until they connect"};
  // With exceptions turned off, text that is not JSON yields a discarded value; is_object is false
  // for it, and it falls through to the last return, which counts as reached.
  json a = json::parse(answer, nullptr, false);
  if (a.is_object() && a.value("ok", false) == true) return MemberOutcome{handle, true, "delivered"};
  // The peer's program got the message but turned it down, so the member counts as not reached.
  // The reason is the detail, else the code, else a fixed phrase.
  if (a.is_object() && a.contains("ok")) {
    std::string why = a.value("detail", a.value("code", std::string("no reason given")));
    return missed(handle, "refused by their program: " + why);
  }
  return MemberOutcome{handle, true, "delivered; their program answered: " + answer};
}

// Both cases count as not reached, so the member is neither bound nor listed as a recipient; only
// the wording keeps the uncertain case apart.
MemberOutcome push_failed(const std::string& handle, const core::Error& e) {
  if (e.kind == core::ErrorKind::unknown)
    return missed(handle, "outcome unknown, the connection ended after the message left (" + e.text +
                              "); it may still arrive");
  return missed(handle, "not sent (" + e.text + ")");
}

// Who the message is for: the key of a bound member, else the relay's
// record; or why the member is not tried.
std::variant<std::pair<Key32, std::string>, MemberOutcome> member_key(Messaging& m, const std::string& handle,
                                                                     const std::string& relay) {
  // The binding is copied out so that the peers lock is free before any parsing or lookup.
  std::optional<PeerBind> bound;
  {
    auto peers = shell::lock_sound(m.peers);
    if (auto it = peers->find(handle); it != peers->end()) bound = it->second;
  }
  if (bound) {
    // A bound key is trusted without asking the relay.
    auto k = parse_pubkey_hex(bound->pubkey);
    if (!k) return missed(handle, "known key is unreadable: " + k.error());
    return std::pair{*k, bound->peer};
  }
  // The name checks apply only to unbound handles. They come before the lookup, so a refused or
  // look-alike name never reaches the relay.
  if (auto why = handle_refusal(handle)) return missed(handle, "not sent: " + *why);
  if (auto like = pinned_look_alike(m, handle))
    return missed(handle, "not sent: this handle looks like the known " + *like + " but is another");
  if (!m.relay.lookup_handle) return missed(handle, std::string("not reachable (") + kNoRelayClient + ")");
  // Asked without the peers lock held: a slow relay holds up nobody.
  auto found = m.relay.lookup_handle(relay, handle);
  if (!found) return missed(handle, "not reachable (the relay could not answer the lookup: " + found.error() + ")");
  if (!*found) return missed(handle, "not reachable (no relay record)");
  auto k = parse_pubkey_hex((*found)->pubkey_hex);
  if (!k) return missed(handle, "not reachable (the relay's answer is not a key: " + k.error() + ")");
  return std::pair{*k, relay};
}

std::string joined(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

}  // namespace

// Gives text such as "bob: not reachable (no relay record); carol: not sent (...)", and an empty
// string when everybody was reached.
std::string undelivered_text(const GroupOutcomes& out) {
  std::vector<std::string> parts;
  for (const MemberOutcome& o : out)
    if (!o.reached) parts.push_back(o.handle + ": " + o.note);
  return joined(parts, "; ");
}

std::string group_summary(const GroupOutcomes& out) {
  if (out.empty()) return "sent to yourself only: the group has no other members";
  std::size_t reached = 0;
  // Adds a bool as 0 or 1. With three outcomes and two reached, the text starts "sent to 2 of 3
  // members" and the third one's reason follows.
  for (const MemberOutcome& o : out) reached += o.reached;
  const std::string total = std::to_string(out.size()) + (out.size() == 1 ? " member" : " members");
  std::string s = reached ? "sent to " + std::to_string(reached) + " of " + total
                          : "not sent to any of the " + total + "; nothing was kept";
  if (const std::string missing = undelivered_text(out); !missing.empty()) s += "; " + missing;
  return s;
}

// A home relay is required even if every member is bound to a direct address. One member's failure
// does not stop the others; it becomes that member's outcome.
core::Result<GroupOutcomes> send_group_message(Messaging& m, const GroupRecord& group, const std::string& text) {
  const auto relay = home_relay(*m.app);
  if (!relay)
    return core::fail(
        "a group send needs a relay (--reach host:port/path): every member is looked up and delivered through it");
  const std::uint64_t ts = core::now_secs();
  // One identity for every member's copy: a member's program knows a copy
  // sent again.
  const std::string msg_id = new_message_id();
  GroupOutcomes out;
  std::vector<std::string> reached;
  bool rebound = false;  // peers.json is rewritten only for a changed binding
  for (const std::string& member : group.members) {
    const std::string handle(trim(member));
    // Skipped names get no outcome, which is why an empty list later means that the group has no
    // other members.
    if (handle.empty() || handle == m.app->handle) continue;
    auto chosen = member_key(m, handle, *relay);
    if (auto* o = std::get_if<MemberOutcome>(&chosen)) {
      out.push_back(std::move(*o));
      continue;
    }
    auto [key, route] = std::get<std::pair<Key32, std::string>>(chosen);
    json op;
    op["op"] = "msg";
    op["from"] = m.app->handle;
    op["to"] = handle;
    op["ts"] = ts;
    op["text"] = text;
    op["room"] = group.id;
    op["group"] = group.name;
    if (!msg_id.empty()) op["id"] = msg_id;
    const std::string op_text = core::compact_json(op);
    // Measured per member, because the handle is part of the operation and its length varies.
    if (op_text.size() > transport::kMaxOpLen) {
      out.push_back(missed(handle, "not sent (op too large for one cell)"));
      continue;
    }
    // A bound member whose binding is a direct address goes direct; the
    // rest through a relay.
    const std::string r(trim(route));
    // A binding without an address uses the home relay, and that relay is then what gets bound
    // after delivery.
    if (r.empty()) route = *relay;
    core::Result<std::string> note = (r.find('/') == std::string::npos && !r.empty())
                                         ? transport::push(route, key, m.app->signing_key, op_text)
                                         : relay_push(m, route, handle, key, op_text);
    if (!note) {
      out.push_back(push_failed(handle, note.failure()));
      continue;
    }
    out.push_back(pushed(handle, *note));
    // A refusal by the member's program ends here, so it changes no binding.
    if (!out.back().reached) continue;
    reached.push_back(handle);
    {
      auto peers = shell::lock_sound(m.peers);
      PeerBind now{route, cc::hex_encode(key)};
      // For a new handle the map makes an empty entry, which differs from the new binding and so
      // marks the map as changed. The comparison has to come before the move.
      auto& slot = (*peers)[handle];
      rebound = rebound || slot != now;
      slot = std::move(now);
    }
  }
  // One write for the whole group, after the loop's locks are released, since persist_peers takes
  // the peers lock itself.
  if (rebound) persist_peers(m);
  // Nobody had it: nothing to keep a copy of.
  if (reached.empty() && !out.empty()) return out;

  json rec;
  rec["type"] = "tovu-message";
  rec["from"] = m.app->handle;
  // Only those it reached; the others and why beside them.
  rec["to"] = out.empty() ? joined(group.members, ", ") : joined(reached, ", ");
  rec["members"] = joined(group.members, ", ");
  if (const std::string missing = undelivered_text(out); !missing.empty()) rec["undelivered"] = missing;
  rec["ts"] = ts;
  rec["text"] = text;
  rec["direction"] = "sent";
  rec["room"] = group.id;
  rec["group"] = group.name;
  if (!msg_id.empty()) rec["id"] = msg_id;
  auto stored = store_sent(m, rec);
  if (!stored) return stored.take_error();
  return out;
}

}  // namespace messaging
