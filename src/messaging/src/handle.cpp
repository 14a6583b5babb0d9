/*
 * Serves the operations a peer sends over a channel, from raw cell text to JSON answer.
 * `Channel::handle` adds the peer key and channel id, and `transport_handle` parses the text and
 * picks the handler by its "op" field. A message has its sender judged by `check_sender`, is
 * stored and flushed under the store lock, and only then reaches the agent, the inbox and the
 * groups. The sender check and the seat search are shared with the file operations, which keep
 * their transfers in `pending_files` until the channel ends.
 */
#include "messaging/handle.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "core/crypto/hash.h"
#include "base/debug_form.h"
#include "core/util.h"
#include "messaging/names.h"
#include "messaging/receipts.h"
#include "ops.h"
#include "sorvaline/records.h"

namespace messaging {
namespace {

namespace cc = core::crypto;
using nlohmann::json;

// Pre-incremented, so the first channel gets 1 and 0 stays free to mean "outside a channel", which
// `drop_channel_transfers` ignores.
std::atomic<std::uint64_t> g_channels{0};

core::Result<Czyx> first_free(const atrest::AtRest& store, std::uint8_t plane) {
  // The counters are int because a std::uint8_t would wrap from 255 to 0 and the loops would never
  // end.
  for (int z = 1; z <= 255; ++z)
    for (int y = 1; y <= 255; ++y)
      for (int x = 1; x <= 255; ++x) {
        Czyx at{plane, std::uint8_t(z), std::uint8_t(y), std::uint8_t(x)};
        // Presence of the stored bytes, not of a readable record: a seat
        // whose record no longer decodes is never written over.
        if (!store.store().contains(at)) return at;
      }
  return core::fail("no free message seat left in class " + std::to_string(plane));
}

// The answer to a message already held at `coord`: as the first copy's.
std::string held_answer(const atrest::AtRest& store, const std::string& coord) {
  json a;
  a["ok"] = true;
  a["stored"] = coord;
  a["again"] = true;
  // Stays 0 when the coordinate does not parse or its record cannot be read; the answer is still a
  // success.
  std::uint64_t seq = 0;
  if (auto at = core::parse_coord(coord))
    if (auto head = store.store().get_record(*at)) seq = head->first.stamp;
  a["seq"] = seq;
  return core::compact_json(a);
}

// "msg": store, then agent, inbox and room, in that order.
core::Result<std::string> on_msg(Messaging& m, const Key32& peer, const json& op) {
  const std::string claimed = op_text(op, "from").value_or("?");
  const std::string text = op_text(op, "text").value_or("");
  const std::uint64_t ts = op_number(op, "ts").value_or(core::now_secs());
  const auto room = op_text(op, "room");
  const auto group = op_text(op, "group");
  const auto id = op_message_id(op);
  auto checked = check_sender(m, claimed, peer);
  if (!checked) return refusal("bad-from", checked.error());
  const Sender& sender = *checked;
  const std::string key_hex = cc::hex_encode(peer);
  const ReceiptId receipt{sender.name, id, std::nullopt};

  json rec;
  rec["type"] = "tovu-message";
  rec["direction"] = "in";
  // The claimed handle and the verdict apart: a later look at the key can
  // judge again, and search and agents see the name that was sent.
  rec["from"] = sender.name;
  if (sender.unverified) rec["unverified"] = *sender.unverified;
  rec["to"] = m.app->handle;
  rec["ts"] = ts;
  rec["text"] = text;
  rec["sender_pubkey"] = key_hex;
  if (id) rec["id"] = *id;
  if (room) rec["room"] = *room;
  if (group) rec["group"] = *group;
  // The same text is stored and later handed to `add_message_line`, so the inbox line can be made
  // again from the record.
  const std::string body = core::pretty_json(rec);

  Czyx seat{};
  std::uint64_t seq = 0;
  {
    // The duplicate check, the seat choice, the write and the receipt share one holding of the
    // lock, so two copies of a message arriving together cannot both find it missing.
    auto store = shell::lock_sound(m.app->store);
    // Sent again (the sender did not learn the first outcome): answered
    // with the seat it already has.
    if (auto held = already_stored(m, *store, receipt)) return held_answer(*store, *held);
    auto at = next_message_seat(*store);
    if (!at) return at.take_error();
    seat = *at;
    CORE_TRY(sorvaline::docs::put_page(*store, seat, "message", "tovu-message", body));
    auto fl = store->flush();
    if (!fl.ok()) return core::fail("flush: " + fl.error().display());
    seq = store->store().last_seq();
    // Reached only after a successful flush, and still under the store lock, which is taken before
    // the receipts lock.
    note_stored(m, receipt, core::coord_str(seat));
  }
  // The store lock is released by now, as the groups lock is taken alone. A repeated message
  // returned earlier, so it triggers none of these steps twice. An unverified sender's message is
  // still stored and listed, but it neither starts the agent nor creates a group.
  note_seen(m, sender.name, key_hex);
  if (!sender.unverified) agent_react(m, sender.name, text);
  add_message_line(m, core::coord_str(seat), body);
  if (!sender.unverified) ensure_room(m, room, group, sender.name);

  json a;
  a["ok"] = true;
  a["stored"] = core::coord_str(seat);
  a["seq"] = seq;
  return core::compact_json(a);
}

// "get": one record of the published-page plane.
core::Result<std::string> on_get(Messaging& m, const json& op) {
  auto text = op_text(op, "coord");
  if (!text) return refusal("bad-coord");
  auto at = core::parse_coord(*text);
  if (!at) return refusal("bad-coord");
  // Records on other planes get the same answer as an empty seat.
  if (at->c != m.app->page_class) return refusal("absent");
  std::optional<std::pair<tovucoords::TovuHeader, cc::Bytes>> rec;
  {
    auto store = shell::lock_sound(m.app->store);
    rec = store->get_record(*at);
  }
  if (!rec) return refusal("absent");
  json a;
  a["ok"] = true;
  a["title"] = rec->first.title.value_or("");
  a["hex"] = cc::hex_encode(rec->second);
  return core::compact_json(a);
}

bool is_call_op(const std::string& name) {
  return name == "call-invite" || name == "call-audio" || name == "call-video" || name == "call-video-req" ||
         name == "call-end";
}

}  // namespace

// An absent, empty or overlong id counts as no id: the message is still accepted, and its record
// carries none.
std::optional<std::string> op_message_id(const json& op) {
  auto id = op_text(op, "id");
  if (!id || id->empty() || id->size() > kMaxMessageIdLen) return std::nullopt;
  return id;
}

std::string Sender::label() const { return sender_label(name, unverified); }

// For example "bob" with "key 0123456789abcdef…" gives "bob (unverified key 0123456789abcdef…)".
std::string sender_label(const std::string& name, const std::optional<std::string>& unverified) {
  return unverified ? name + " (unverified " + *unverified + ")" : name;
}

// Our own handle is compared first, before the peers lock is taken. A handle that is itself bound
// yields nothing from the peers, even when another bound handle resembles it.
std::optional<std::string> pinned_look_alike(Messaging& m, const std::string& handle) {
  const std::string skeleton = handle_skeleton(handle);
  auto alike = [&](const std::string& pinned) { return pinned != handle && handle_skeleton(pinned) == skeleton; };
  if (alike(m.app->handle)) return m.app->handle;
  auto peers = shell::lock_sound(m.peers);
  if (peers->count(handle)) return std::nullopt;
  for (const auto& [pinned, bind] : *peers)
    if (alike(pinned)) return pinned;
  return std::nullopt;
}

// Fails only for a handle that `handle_refusal` rejects; a key mismatch still gives a Sender,
// marked unverified. Takes the peers lock, so call it with no other lock held.
core::Result<Sender> check_sender(Messaging& m, const std::string& claimed, const Key32& channel_key) {
  if (auto why = handle_refusal(claimed)) return core::fail(*why);
  const std::string hex = cc::hex_encode(channel_key);
  const std::string skeleton = handle_skeleton(claimed);
  std::optional<bool> exact;             // the claimed handle's pin holds this key
  bool alike = false, alike_ok = false;  // look-alike handles pinned, one to this key
  auto weigh = [&](const std::string& handle, const std::string& pinned) {
    const bool same_key = base::ascii_iequals(pinned, hex);
    if (handle == claimed) {
      exact = same_key;
    } else if (handle_skeleton(handle) == skeleton) {
      alike = true;
      alike_ok = alike_ok || same_key;
    }
  };
  // Our own handle is weighed like a pinned one, so a peer claiming it, or a look-alike of it,
  // under another key is marked.
  weigh(m.app->handle, cc::hex_encode(m.app->signing_key.public_key));
  {
    auto peers = shell::lock_sound(m.peers);
    for (const auto& [handle, bind] : *peers) weigh(handle, bind.pubkey);
  }
  // A pin on the exact handle decides alone. Without one, a handle that resembles no pinned handle
  // passes, so a first contact is not marked, while one that does must use the key of at least one
  // look-alike. With "bob" pinned to key A, "bob" under key B is unverified whatever look-alikes
  // hold B.
  const bool verified = exact ? *exact : (!alike || alike_ok);
  if (verified) return Sender{claimed, std::nullopt};
  // The first 16 of the key's 64 hex characters, then a UTF-8 ellipsis.
  return Sender{claimed, "key " + hex.substr(0, 16) + "\xE2\x80\xA6"};
}

core::Result<Czyx> next_message_seat(const atrest::AtRest& store) { return first_free(store, 3); }

core::Result<Czyx> next_file_seat(const atrest::AtRest& store) {
  auto at = first_free(store, 10);
  // Replaces the error of `first_free`, whose wording speaks of message seats.
  if (!at) return core::fail("no free file seat left in class 10");
  return at;
}

// A group whose id is already known is left as it is, its name and members included; a new one
// starts with the sender and ourselves.
void ensure_room(Messaging& m, const std::optional<std::string>& room, const std::optional<std::string>& group,
                 const std::string& sender) {
  if (!room) return;
  {
    auto groups = shell::lock_sound(m.groups);
    for (const auto& g : *groups)
      if (g.id == *room) return;
    groups->push_back(GroupRecord{*room, group.value_or("group"), {sender, m.app->handle}});
  }
  // Called after the block because `persist_groups` takes the groups lock itself.
  persist_groups(m);
}

void agent_react(Messaging& m, const std::string& from, const std::string& text) {
  if (!m.app->agent_cmd || !m.agent) return;
  m.agent(from, text);
}

// Text that is not JSON gives an error result, while an unknown operation gets a refusal. The
// channel id goes only to "file-begin" and the call operations: chunks and ends find their
// transfer by the peer's key, as the latest one it began.
core::Result<std::string> transport_handle(Messaging& m, const Key32& peer, const std::string& text,
                                           std::uint64_t channel) {
  json op = json::parse(text, nullptr, false);
  if (op.is_discarded()) {
    // Parsed again for the reader's own description of the fault.
    try {
      json again = json::parse(text);
      (void)again;
    } catch (const json::exception& e) {
      return core::fail(std::string("the cell is not JSON: ") + e.what());
    }
    return core::fail("the cell is not JSON");
  }
  const std::string name = op_text(op, "op").value_or("");
  if (name == "msg") return on_msg(m, peer, op);
  if (name == "get") return on_get(m, op);
  if (name == "file-begin") return on_file_begin(m, peer, op, channel);
  if (name == "file-chunk") return on_file_chunk(m, peer, op);
  if (name == "file-end") return on_file_end(m, peer);
  if (is_call_op(name)) {
    if (m.call_ops) return m.call_ops(peer, name, text, channel);
    return refusal("refused", "this program does not take calls yet");
  }
  return refusal("refused", "this bearer carries msg, get, file and call, not " + base::debug_quote(name));
}

Channel::Channel(Messaging& m, const Key32& peer) : m_(m), peer_(peer), id_(++g_channels) {}

// Only transfers begun on this channel are dropped; those the same peer began on another one stay.
Channel::~Channel() {
  drop_channel_transfers(m_, id_);
  if (m_.channel_closed) m_.channel_closed(peer_, id_);
}

core::Result<std::string> Channel::handle(const std::string& op) { return transport_handle(m_, peer_, op, id_); }

}  // namespace messaging
