// What a user does to stored mail, on the store side: move, delete, read
// state, junk verdicts, blocking or allowing a sender, and the reminders a
// filing by hand leaves (a blocked sender, a Newsletters rule).
//
// Every function runs under the caller's store lock. A rewritten record
// keeps every key and its header; only the keys named change. Server steps
// (IMAP) are the routes' business.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"
#include "sorvaline/pending_deletes.h"
#include "sorvaline/sync/actions.h"
#include "sorvaline/translator/parts.h"

namespace mail {

// A short text naming the message a record holds (uid, server source,
// sender, subject, date; not its flags or seat). Pages send it with an
// action so the action can refuse a seat that now holds another message.
std::string message_ident(const json& body);

// Ok when the record at `at` is that message (or `ident` is empty: the
// caller named only a seat); else the refusal for the user.
core::Status check_ident(const atrest::AtRest& store, const Czyx& at, std::string_view ident);

// Whether plane z is a server folder: a listed row with an account that is
// not marked Local.
bool server_plane(const atrest::AtRest& store, std::uint8_t z);

// Moves the record to the next seat of plane z; the same coordinate when
// it is already there. Refuses to put a message into a server folder's
// plane unless it stands for a message of that very server folder: the
// folder's sync would not know it, and actions would reach another
// message by its uid.
core::Result<Czyx> move_message(atrest::AtRest& store, const Czyx& at, std::uint8_t z);
core::Status remove_record(atrest::AtRest& store, const Czyx& at);
core::Status set_msg_seen(atrest::AtRest& store, const Czyx& at, bool seen);

// After its server copy was removed the record is the only copy: its source
// keys go, so no sync sweeps it as a message the server no longer has.
core::Status detach_from_server(atrest::AtRest& store, const Czyx& at);
// The bytes of a message's named parts, kept in its record (sealed with
// it): a copy whose server original is deleted, an import, a sent copy,
// so each can give every attachment back. Parts in the order the server
// fetch counts them.
inline constexpr const char* kKeptPartsKey = "kept_parts";
bool lists_attachments(const atrest::AtRest& store, const Czyx& at);
// The "kept_parts" value for these parts (each its name, type and bytes
// in Base64).
json kept_parts_json(const std::vector<sorvaline::translator::FetchedPart>& parts);
// The kept part at `index`; nothing when the record keeps no parts.
core::Result<std::optional<sorvaline::translator::FetchedPart>> kept_part(const atrest::AtRest& store, const Czyx& at,
                                                                          std::uint64_t index);
// Where the server original of the record at `at` lives, for its pending
// delete: the record's own source keys, else the account's server and the
// folder the caller names.
sorvaline::docs::PendingDelete original_of(const atrest::AtRest& store, const Czyx& at, const Account& owner,
                                           const std::string& folder, std::uint32_t uid);
// The first half of a move out of a server folder into local plane z: the
// copy written at a new seat with the bytes of `parts` kept in it, no
// longer standing for a server message, and the original's delete
// recorded as pending; both made durable before the old seat is removed.
// The caller then deletes the original on the server and drops the
// pending entry (finish_local_move); a crash before that leaves the entry
// for the next sync, which deletes the original first.
core::Result<Czyx> copy_to_local(atrest::AtRest& store, const Czyx& at, std::uint8_t z,
                                 const std::vector<sorvaline::translator::FetchedPart>& parts,
                                 const sorvaline::docs::PendingDelete& original);
// After the server deleted the original: its entry goes, durably.
core::Status finish_local_move(atrest::AtRest& store, const sorvaline::docs::PendingDelete& original);
// The server folder and uid a record stands for, when that folder is a
// listed server folder: (plane, uid).
std::optional<std::pair<std::uint8_t, std::uint32_t>> server_home(const atrest::AtRest& store, const Czyx& at);

// Where the message a record stands for is on its server, whatever plane
// it is shown in (a rule or the spam filter may file an INBOX message into
// another folder's plane while the server keeps it in INBOX): the account
// that signs in there and the spot (source folder, its UIDVALIDITY, uid).
// None for a local record: no source keys, uid 0, or no stored account
// signs in to that server.
struct ServerLocation {
  Account account;
  sorvaline::sync::ServerSpot spot;
};
std::optional<ServerLocation> server_location(const atrest::AtRest& store, const Czyx& at);

// After a server move the record stands for the message's new place.
core::Status reseat_source(atrest::AtRest& store, const Czyx& at, const std::string& folder,
                           std::uint32_t uidvalidity, std::uint32_t uid);

// Files the message into the local Junk (spam) or back to its own server
// folder, else the first INBOX; only once it is filed is the model trained
// and the user's verdict stored, so a refused move changes nothing.
core::Result<Czyx> mark_spam(atrest::AtRest& store, const Czyx& at, bool spam);
// Trains the model on the message and stores the user's verdict in it;
// junk bans its sender (the model's sender list), not junk lifts the ban.
core::Status record_verdict(atrest::AtRest& store, const Czyx& at, bool spam);

// The account's Junk folder on its server: a server row of that account
// marked \Junk, else the first named like a junk folder.
std::optional<std::uint8_t> server_junk_for(const atrest::AtRest& store, std::string_view account);
// Whether plane z is that account's server Junk folder.
bool is_server_junk(const atrest::AtRest& store, std::string_view account, std::uint8_t z);

struct SenderPolicy {
  std::string address;
  std::uint64_t filed = 0;   // messages now in Junk or dropped from the store
  std::uint64_t failed = 0;  // messages the server would not move into its Junk
};
// Moves a message, where it is on its server, into the named folder there;
// the message's new place when the server names it.
using ServerMover = std::function<core::Result<std::optional<sorvaline::sync::MovedTo>>(const ServerLocation&,
                                                                                       const std::string& target)>;
// A block files the sender's messages into Junk: on an account whose server
// has a Junk folder, with `mover`, into that folder on the server (one Junk
// per account); otherwise into the local Junk (seated only when needed),
// and copies in server folders leave the store.
core::Result<SenderPolicy> set_sender_policy(atrest::AtRest& store, const Czyx& at, bool block,
                                             const ServerMover& mover = {});

// true when something new was stored.
core::Result<bool> remember_blocked_sender(atrest::AtRest& store, std::string_view from);
core::Result<bool> remember_newsletter_sender(atrest::AtRest& store, std::string_view from,
                                              std::string_view folder);

struct Purged {
  std::uint64_t folders = 0, messages = 0, drafts = 0;
};
// Removes an account with its folder rows (its local sent folder too), the
// messages of those planes and its drafts. Batch and document failures on
// the way are passed over; the accounts document's is returned.
core::Result<Purged> purge_account(atrest::AtRest& store, const Account& account);

}  // namespace mail
