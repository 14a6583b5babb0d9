/*
 * Recognises messages the store already holds, so that a second copy of an incoming or sent one
 * can be traced to its coordinate. The index hangs off Messaging and is touched only under its own
 * lock; the queries fill it from the store on first use, and the note functions add to it as new
 * messages are stored. It also gathers the sender keys seen for a handle. LookAlikes joins those
 * with the peer bindings and our own handle to find a different sender whose name has the same
 * skeleton.
 */
#include "messaging/receipts.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/util.h"
#include "messaging/names.h"

namespace messaging {
namespace {

using nlohmann::json;

// The newline keeps the two parts apart: from "a" with id "bc" gives another key than from "ab"
// with id "c".
std::string message_key(const std::string& from, const std::string& id) { return from + '\n' + id; }

std::optional<std::string> text_of(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void add_seen(ReceiptIndex& ix, const std::string& handle, const std::string& key_hex) {
  auto [it, fresh] = ix.seen.try_emplace(handle);
  // Only a handle's first key adds it to its skeleton group; later keys just join its set. A
  // handle in alike therefore has an entry in seen, which LookAlikes reads.
  if (fresh) ix.alike[handle_skeleton(handle)].insert(handle);
  it->second.insert(base::ascii_lower(key_hex));
}

void add_stored(ReceiptIndex& ix, const ReceiptId& r, const std::string& coord) {
  // Either identity alone is enough to recognise a repeat, so each one present gets its own entry.
  if (r.envelope) ix.envelopes.emplace(*r.envelope, coord);
  if (r.id) ix.messages.emplace(message_key(r.from, *r.id), coord);
}

// One record of class 3 into the index: the identities a second copy
// could repeat, and the key an incoming one came with.
void index_record(ReceiptIndex& ix, const std::string& coord, const json& rec) {
  if (!rec.is_object()) return;
  // A field that is missing or not a string gives an empty optional, which equals neither literal,
  // so such a record is left out.
  if (text_of(rec, "direction") == "sent") {
    if (auto id = text_of(rec, "id")) ix.sent.emplace(*id, coord);
    return;
  }
  if (text_of(rec, "direction") != "in") return;
  const auto from = text_of(rec, "from");
  if (!from) return;
  add_stored(ix, ReceiptId{*from, text_of(rec, "id"), text_of(rec, "envelope")}, coord);
  if (auto key = text_of(rec, "sender_pubkey")) add_seen(ix, *from, *key);
}

void build_locked(ReceiptIndex& ix, const atrest::AtRest& store) {
  // The caller must hold the receipts lock, since the flag and the maps change here.
  if (ix.built) return;
  ix.built = true;
  for (const auto& at : store.keys()) {
    if (at.c != 3) continue;
    auto head = store.store().get_record(at);
    if (!head || head->first.doc_type != "tovu-message") continue;
    auto rec = store.read_record(at);
    if (!rec) continue;
    std::string_view body(reinterpret_cast<const char*>(rec->body.data()), rec->body.size());
    // Parsing without exceptions turns a broken body into a discarded value, which index_record
    // drops because it is not an object.
    index_record(ix, core::coord_str(at), json::parse(body, nullptr, false));
  }
}

}  // namespace

void build_receipts(Messaging& m, const atrest::AtRest& store) {
  auto ix = shell::lock_sound(m.receipts);
  build_locked(*ix, store);
}

std::optional<std::string> already_stored(Messaging& m, const atrest::AtRest& store, const ReceiptId& r) {
  auto ix = shell::lock_sound(m.receipts);
  build_locked(*ix, store);
  if (r.envelope)
    if (auto it = ix->envelopes.find(*r.envelope); it != ix->envelopes.end()) return it->second;
  if (r.id)
    if (auto it = ix->messages.find(message_key(r.from, *r.id)); it != ix->messages.end()) return it->second;
  return std::nullopt;
}

void note_stored(Messaging& m, const ReceiptId& r, const std::string& coord) {
  auto ix = shell::lock_sound(m.receipts);
  add_stored(*ix, r, coord);
}

std::optional<std::string> sent_already(Messaging& m, const atrest::AtRest& store, const std::string& id) {
  auto ix = shell::lock_sound(m.receipts);
  build_locked(*ix, store);
  if (auto it = ix->sent.find(id); it != ix->sent.end()) return it->second;
  return std::nullopt;
}

void note_sent(Messaging& m, const std::string& id, const std::string& coord) {
  auto ix = shell::lock_sound(m.receipts);
  ix->sent.emplace(id, coord);
}

void note_seen(Messaging& m, const std::string& handle, const std::string& key_hex) {
  auto ix = shell::lock_sound(m.receipts);
  add_seen(*ix, handle, key_hex);
}

LookAlikes::LookAlikes(Messaging& m) {
  {
    // This lock is released before the peers lock is taken, so the constructor never holds both at
    // once.
    auto ix = shell::lock_sound(m.receipts);
    for (const auto& [skeleton, handles] : ix->alike)
      for (const std::string& h : handles) by_skeleton_[skeleton][h] = ix->seen[h];
  }
  PeerMap peers;
  {
    auto p = shell::lock_sound(m.peers);
    peers = *p;
  }
  // Keys are lowercased as in add_seen, so one key written in two cases still counts as one.
  for (const auto& [h, bind] : peers) by_skeleton_[handle_skeleton(h)][h].insert(base::ascii_lower(bind.pubkey));
  by_skeleton_[handle_skeleton(m.app->handle)][m.app->handle].insert(
      core::crypto::hex_encode(m.app->signing_key.public_key));
}

std::optional<std::string> LookAlikes::of(const std::string& handle) const {
  auto group = by_skeleton_.find(handle_skeleton(handle));
  if (group == by_skeleton_.end()) return std::nullopt;
  static const std::set<std::string> none;
  auto mine = group->second.find(handle);
  // A handle with no entry has no keys of its own, so the first other name in its group is
  // reported.
  const std::set<std::string>& own = mine == group->second.end() ? none : mine->second;
  for (const auto& [other, theirs] : group->second) {
    if (other == handle) continue;
    bool shared = false;  // one key under both names: one sender spelling its name two ways
    for (const std::string& k : theirs) shared = shared || own.count(k) > 0;
    // With own keys {k1}, a name holding {k1, k2} is passed over, while one holding only {k3} is
    // returned.
    if (!shared) return other;
  }
  return std::nullopt;
}

std::optional<std::string> look_alike_of(Messaging& m, const std::string& handle) { return LookAlikes(m).of(handle); }

}  // namespace messaging
