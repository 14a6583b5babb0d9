// What this program already holds of incoming chat messages: the identity
// of every stored one (the sealed envelope it came in, and its sender with
// the message identity the sender gave it), so a message handed over again
// or sent again is acknowledged with the seat it already has instead of
// being stored twice; and the key each sender handle was seen with, so
// handles a reader could take for one another are marked on the pages.
//
// Kept in memory, made once from the message records of class 3 (at the
// module's start, or at the first message) and added to by every store.
// Its lock is taken after the store lock, never before it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "atrest/atrest.h"
#include "messaging/state.h"

namespace messaging {

// The identities a stored record carries.
struct ReceiptId {
  std::string from;                     // the sender's handle as stored
  std::optional<std::string> id;        // the sender's message identity
  std::optional<std::string> envelope;  // SHA-256 of the sealed envelope, hex
};

// A message identity is taken only when it is a short text.
inline constexpr std::size_t kMaxMessageIdLen = 64;

// The seat that already holds a message with these identities, or
// nothing. The caller holds the store lock (`store` is under it).
std::optional<std::string> already_stored(Messaging& m, const atrest::AtRest& store, const ReceiptId& r);
// Notes a message just stored at `coord` (store lock still held).
void note_stored(Messaging& m, const ReceiptId& r, const std::string& coord);
// The same for the copies of messages sent from here, by their identity:
// a message sent again keeps one copy.
std::optional<std::string> sent_already(Messaging& m, const atrest::AtRest& store, const std::string& id);
void note_sent(Messaging& m, const std::string& id, const std::string& coord);
// Notes that `handle` sent a message over a channel with this key.
void note_seen(Messaging& m, const std::string& handle, const std::string& key_hex);
// Makes the index from `store` now, when it is not made yet (the store
// lock held).
void build_receipts(Messaging& m, const atrest::AtRest& store);

// The handles this program knows, seen or pinned (or our own), grouped by
// their skeleton (handle_skeleton), each with the keys it was used with: a
// copy taken once, for a page that asks about many senders.
class LookAlikes {
 public:
  explicit LookAlikes(Messaging& m);
  // Another handle that looks like `handle` while it is spelled otherwise
  // and was used with other keys; nothing when there is none.
  std::optional<std::string> of(const std::string& handle) const;

 private:
  std::unordered_map<std::string, std::map<std::string, std::set<std::string>>> by_skeleton_;
};
std::optional<std::string> look_alike_of(Messaging& m, const std::string& handle);

}  // namespace messaging
