#include "messaging/send.h"

#include "messaging/names.h"

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/util.h"
#include "messaging/handle.h"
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
// same seat. The seat's coordinate.
core::Result<std::string> store_sent(Messaging& m, const json& rec) {
  const std::string body = core::pretty_json(rec);
  std::string coord;
  {
    auto store = shell::lock_sound(m.app->store);
    auto at = next_message_seat(*store);
    if (!at) return at.take_error();
    CORE_TRY(sorvaline::docs::put_page(*store, *at, "message", "tovu-message", body));
    auto fl = store->flush();
    if (!fl.ok()) return core::fail("flush: " + fl.error().display());
    coord = core::coord_str(*at);
  }
  add_message_line(m, coord, body);
  return coord;
}

void bind(Messaging& m, const std::string& handle, const std::string& peer, const Key32& key) {
  bind_peer(m, handle, PeerBind{peer, cc::hex_encode(key)});
}

core::Result<std::string> relay_push(Messaging& m, const std::string& relay, const std::string& to, const Key32& pin,
                                     const std::string& op) {
  if (!m.relay.push_via_relay) return core::fail(kNoRelayClient);
  return m.relay.push_via_relay(relay, m.app->signing_key, m.app->handle, to, pin, op);
}

}  // namespace

std::optional<std::string> home_relay(const shell::App& app) {
  if (app.relays.empty()) return std::nullopt;
  return app.relays.front();
}

std::string message_op(const std::string& from, const std::string& to, const std::string& text, std::uint64_t ts) {
  json op;
  op["from"] = from;
  op["op"] = "msg";
  op["text"] = text;
  op["to"] = to;
  op["ts"] = ts;
  return core::compact_json(op);
}

core::Result<Sent> send_message(Messaging& m, const std::string& to, const std::string& peer, const Key32& pin,
                                const std::string& text) {
  const std::uint64_t ts = core::now_secs();
  const std::string op = message_op(m.app->handle, to, text, ts);
  // Refused before any connection: it could never fit one sealed cell.
  if (op.size() > transport::kMaxOpLen) return core::fail("op too large for one cell");
  const std::string route(trim(peer));
  const std::string handle(trim(to));

  core::Result<std::string> note = core::fail("");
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
  auto stored = store_sent(m, rec);
  if (!stored) return Sent{"", *note, stored.error()};
  return Sent{*stored, *note, std::nullopt};
}

std::variant<Pin, PinError> resolve_pin_for_send(Messaging& m, const std::string& to, const std::string& peer,
                                                 const std::string& pin, const std::string& what) {
  if (!trim(pin).empty()) {
    auto k = parse_pubkey_hex(pin);
    if (!k) return PinError{400, "the pin is wrong: " + k.error()};
    return Pin{*k, false, std::nullopt};
  }
  std::string relay(trim(peer));
  if (relay.empty()) relay = home_relay(*m.app).value_or("");
  if (relay.find('/') == std::string::npos)
    return PinError{400, what + " without a pin needs a relay address (host:port/path) so the relay can look the "
                                "handle up"};
  const std::string handle(trim(to));
  if (!m.relay.lookup_handle) return PinError{502, std::string("the relay could not answer the lookup: ") + kNoRelayClient};
  auto found = m.relay.lookup_handle(relay, handle);
  if (!found) return PinError{502, "the relay could not answer the lookup: " + found.error()};
  if (!*found)
    return PinError{400, "the relay has no rendezvous record for that handle; ask the person for their fingerprint"};
  const RelayBinding& b = **found;
  auto k = parse_pubkey_hex(b.pubkey_hex);
  if (!k) return PinError{400, "the relay's answer is not a key: " + k.error()};
  if (auto conflict = pinned_key_conflict(m, handle, b.pubkey_hex)) return *conflict;
  return Pin{*k, true, b.reach};
}

std::optional<PinError> pinned_key_conflict(Messaging& m, const std::string& handle, const std::string& key_hex) {
  auto peers = shell::lock_sound(m.peers);
  auto it = peers->find(handle);
  if (it != peers->end() && !sorvaline::text::ascii_iequals(it->second.pubkey, key_hex))
    return PinError{400,
                    "the relay's rendezvous record for this handle now names a different key than this app already "
                    "knows \xE2\x80\x94 refusing; the key changed"};
  return std::nullopt;
}

core::Result<GroupOutcomes> send_group_message(Messaging& m, const GroupRecord& group, const std::string& text) {
  const auto relay = home_relay(*m.app);
  if (!relay)
    return core::fail(
        "a group send needs a relay (--reach host:port/path): every member is looked up and delivered through it");
  const std::uint64_t ts = core::now_secs();
  GroupOutcomes out;
  bool rebound = false;  // peers.json is rewritten only for a changed binding
  for (const std::string& member : group.members) {
    const std::string handle(trim(member));
    if (handle.empty() || handle == m.app->handle) continue;
    std::optional<PeerBind> bound;
    {
      auto peers = shell::lock_sound(m.peers);
      if (auto it = peers->find(handle); it != peers->end()) bound = it->second;
    }
    Key32 key{};
    std::string route = *relay;
    if (bound) {
      // A bound key is trusted without asking the relay.
      auto k = parse_pubkey_hex(bound->pubkey);
      if (!k) {
        out.emplace_back(handle, "known key is unreadable: " + k.error());
        continue;
      }
      key = *k;
      route = bound->peer;
    } else {
      if (auto why = handle_refusal(handle)) {
        out.emplace_back(handle, "not sent: " + *why);
        continue;
      }
      if (auto like = pinned_look_alike(m, handle)) {
        out.emplace_back(handle, "not sent: this handle looks like the known " + *like + " but is another");
        continue;
      }
      if (!m.relay.lookup_handle) {
        out.emplace_back(handle, std::string("lookup failed: ") + kNoRelayClient);
        continue;
      }
      // Asked without the peers lock held: a slow relay holds up nobody.
      auto found = m.relay.lookup_handle(*relay, handle);
      if (!found) {
        out.emplace_back(handle, "lookup failed: " + found.error());
        continue;
      }
      if (!*found) {
        out.emplace_back(handle, "no rendezvous record \xE2\x80\x94 ask them for their fingerprint");
        continue;
      }
      auto k = parse_pubkey_hex((*found)->pubkey_hex);
      if (!k) {
        out.emplace_back(handle, "the relay's answer is not a key: " + k.error());
        continue;
      }
      key = *k;
    }
    json op;
    op["op"] = "msg";
    op["from"] = m.app->handle;
    op["to"] = handle;
    op["ts"] = ts;
    op["text"] = text;
    op["room"] = group.id;
    op["group"] = group.name;
    const std::string op_text = core::compact_json(op);
    if (op_text.size() > transport::kMaxOpLen) {
      out.emplace_back(handle, "failed: op too large for one cell");
      continue;
    }
    // A bound member whose binding is a direct address goes direct; the
    // rest through a relay.
    const std::string r(trim(route));
    if (r.empty()) route = *relay;
    core::Result<std::string> note = (r.find('/') == std::string::npos && !r.empty())
                                         ? transport::push(route, key, m.app->signing_key, op_text)
                                         : relay_push(m, route, handle, key, op_text);
    if (!note) {
      out.emplace_back(handle, "failed: " + note.error());
      continue;
    }
    {
      auto peers = shell::lock_sound(m.peers);
      PeerBind now{route, cc::hex_encode(key)};
      auto& slot = (*peers)[handle];
      rebound = rebound || slot != now;
      slot = std::move(now);
    }
    out.emplace_back(handle, *note);
  }
  if (rebound) persist_peers(m);

  std::string joined;
  for (std::size_t i = 0; i < group.members.size(); ++i) joined += (i ? ", " : "") + group.members[i];
  json rec;
  rec["type"] = "tovu-message";
  rec["from"] = m.app->handle;
  rec["to"] = joined;
  rec["ts"] = ts;
  rec["text"] = text;
  rec["direction"] = "sent";
  rec["room"] = group.id;
  rec["group"] = group.name;
  auto stored = store_sent(m, rec);
  if (!stored) return stored.take_error();
  return out;
}

}  // namespace messaging
