/*
 * Turns mail from the relay's mailbox into a stored record and then lets the agent react to it.
 * store_mailbox_message parses the text, checks its signature against the key pinned for the
 * sender, and writes and flushes the record under the store lock before it adds the inbox line.
 * Its result goes to agent_react_mailbox together with the same text, and the verified and again
 * flags in it decide whether the agent runs. A sender without proof does not stop the storing; it
 * leaves a mark in the record.
 */
#include "messaging/mailbox_delivery.h"

#include <nlohmann/json.hpp>

#include "core/crypto/hash.h"
#include "core/json.h"
#include "core/util.h"
#include "mailbox/sender_proof.h"
#include "messaging/handle.h"
#include "messaging/names.h"
#include "messaging/receipts.h"
#include "messaging/send.h"
#include "ops.h"
#include "sorvaline/records.h"

namespace messaging {
namespace {

namespace cc = core::crypto;
using nlohmann::json;

// Whether the key pinned for the named sender signed the sealed text.
bool proven(Messaging& m, const std::string& from, const std::string& text) {
  // The key is copied out so that the peers lock is released before the signature is checked.
  std::optional<std::string> pinned;
  {
    auto peers = shell::lock_sound(m.peers);
    if (auto it = peers->find(from); it != peers->end()) pinned = it->second.pubkey;
  }
  // An unknown sender, a pinned key that does not parse and a signature that does not match all
  // give the same false.
  if (!pinned) return false;
  auto key = parse_pubkey_hex(*pinned);
  return key && mailbox::sealed_op_signed_by(text, *key);
}

}  // namespace

core::Result<MailboxMessage> store_mailbox_message(Messaging& m, const std::string& from, const std::string& text,
                                                   const std::optional<std::string>& envelope) {
  auto parsed = core::parse_json(text);
  if (!parsed) return core::fail("the mail is not JSON: " + parsed.error());
  const json& op = *parsed;
  if (auto why = handle_refusal(from)) return core::fail("the mailbox names a sender that cannot be taken: " + *why);
  const std::string body_text = op_text(op, "text").value_or("");
  // A ts that is missing, negative or not an integer gives way to the time of storing: "ts": -5 is
  // stored as now.
  const std::uint64_t ts = op_number(op, "ts").value_or(core::now_secs());
  const auto room = op_text(op, "room");
  const auto group = op_text(op, "group");
  const ReceiptId receipt{from, op_message_id(op), envelope};
  const bool verified = proven(m, from, text);
  // Kept beside the name, never in it.
  const std::optional<std::string> unverified =
      verified ? std::nullopt : std::optional<std::string>("\xE2\x80\x94 the relay's mailbox names this sender");

  json rec;
  rec["type"] = "tovu-message";
  rec["direction"] = "in";
  rec["delivery"] = "mailbox";
  rec["from"] = from;
  if (unverified) rec["unverified"] = *unverified;
  rec["to"] = m.app->handle;
  rec["ts"] = ts;
  rec["text"] = body_text;
  if (room) rec["room"] = *room;
  if (group) rec["group"] = *group;
  if (receipt.id) rec["id"] = *receipt.id;
  if (envelope) rec["envelope"] = *envelope;
  const std::string body = core::pretty_json(rec);

  Czyx seat{};
  {
    // The duplicate check, the choice of seat and the write share one lock, so two deliveries of
    // the same message cannot both find nothing stored.
    auto store = shell::lock_sound(m.app->store);
    // Handed over again (the acknowledgement was lost), or sent again:
    // acknowledged once more, stored once.
    if (auto held = already_stored(m, *store, receipt)) return MailboxMessage{*held, from, verified, true};
    auto at = next_message_seat(*store);
    if (!at) return at.take_error();
    seat = *at;
    CORE_TRY(sorvaline::docs::put_page(*store, seat, "message", "tovu-message", body));
    auto fl = store->flush();
    if (!fl.ok()) return core::fail("flush: " + fl.error().display());
    // Reached only once the flush has succeeded, so no receipt is noted for a record that may not
    // have reached the disk.
    note_stored(m, receipt, core::coord_str(seat));
  }
  add_message_line(m, core::coord_str(seat), body);
  // Mail without proof keeps its room and group in the record, but does not get as far as
  // ensure_room.
  if (verified) ensure_room(m, room, group, from);
  return MailboxMessage{core::coord_str(seat), from, verified, false};
}

void agent_react_mailbox(Messaging& m, const MailboxMessage& stored, const std::string& text) {
  // A repeated delivery was already stored once, so the agent must not answer it a second time.
  if (!m.app->agent_cmd || !stored.verified || stored.again) return;
  auto parsed = core::parse_json(text);
  std::string said;
  if (parsed) said = op_text(*parsed, "text").value_or("");
  agent_react(m, stored.from, said);
}

}  // namespace messaging
