/*
 * Acts on stored mail records: moves, removes and marks them, ties them to their server copy or
 * cuts that tie, blocks or allows their sender, and clears out an account. A caller passes a seat;
 * load turns the record there into a header and a JSON body, the body is changed in memory, and
 * store_body writes both back. Source keys inside the body say which server, user and folder a
 * record came from, and moves into server folders, junk handling and sender blocking depend on
 * them. A move writes the new seat before it deletes the old one, so callers must go on with the
 * returned seat.
 */
#include "mail/actions.h"

#include <algorithm>

#include "core/crypto/bytes.h"
#include "core/crypto/hash.h"
#include "mail/accounts.h"
#include "mail/addressbook.h"
#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/predicates.h"
#include "mail/rules.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/records.h"
#include "sorvaline/spam/sender.h"
#include "sorvaline/spam/store.h"
#include "sorvaline/sync/source.h"
#include "sorvaline/text.h"

namespace mail {
namespace {

using sorvaline::text::ascii_iequals;
namespace sync = sorvaline::sync;

constexpr char kGone[] = "that message is no longer in the store";

struct Loaded {
  tovucoords::TovuHeader header;
  json body;
};

// Fails in three separate ways: the read itself, an empty seat (kGone), or a body that is not a
// JSON object. Callers can therefore look up keys in the body without checking its type again.
core::Result<Loaded> load(const atrest::AtRest& store, const Czyx& at) {
  auto read = store.read(at);
  if (!read.ok()) return read.context("message " + tovucoords::to_text(at));
  auto& rec = *read;
  if (!rec) return core::fail(kGone);
  // With exceptions turned off, the parser hands back a discarded value for bad input instead of
  // throwing, which the next check turns into an error.
  json body = json::parse(atrest::to_string(rec->body), nullptr, false);
  if (body.is_discarded()) return core::fail("message json: the body is not JSON");
  if (!body.is_object()) return core::fail("message json: the body is not a JSON object");
  return Loaded{rec->header, std::move(body)};
}

// The record written back with its header, only the body length changed.
core::Status store_body(atrest::AtRest& store, const Czyx& at, Loaded& rec, const std::string& what) {
  // The body is serialized once, because size_bytes must be the length of exactly the text that is
  // stored. `what` is put straight before the error text, so it has to bring its own separator.
  std::string text = compact(rec.body);
  rec.header.size_bytes = text.size();
  auto st = store.put_record(at, rec.header, atrest::view(text));
  if (!st) return core::fail(what + st.error().display());
  return core::ok();
}

// A key that is absent or holds something other than a string gives an empty string, so callers
// cannot tell those cases from a stored empty value.
std::string str_key(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// None also when the table cannot be read: the writers below check it
// themselves.
std::optional<FolderRow> row_of(const atrest::AtRest& store, std::uint8_t z) {
  for (auto& r : folders(store).value_or({}))
    if (r.index == z) return r;
  return std::nullopt;
}

// A row counts as a server folder when it names an account and its attributes do not mark it
// local. An account of blanks alone counts as none.
bool row_is_server(const FolderRow& r) { return !sorvaline::text::trim(r.account).empty() && !is_local(r.attrs); }

// Whether the record names a message of that very server folder.
bool stands_for(const atrest::AtRest& store, const json& body, const FolderRow& row) {
  // The folder name must match exactly, and the row's account must still sign in at the recorded
  // host as the recorded user. If that account was since pointed at another server, the record no
  // longer belongs to the folder, even though the account id is unchanged.
  if (auto src = sync::source_of(body)) {
    if (src->folder != row.name) return false;
    for (const auto& a : accounts(store))
      if (a.id == row.account) return sync::normal_host(a.host) == src->host && a.user == src->user;
    return false;
  }
  // Records written before they named their server: account and folder.
  return !str_key(body, sync::kSrcAccountKey).empty() && str_key(body, sync::kSrcAccountKey) == row.account &&
         str_key(body, sync::kSrcFolderKey) == row.name;
}

// The plane of the server folder a record stands for, when it is listed.
std::optional<std::uint8_t> home_plane(const atrest::AtRest& store, const json& body) {
  // The first matching row wins. An unreadable folder table gives nothing, the same as a record
  // without a listed server folder.
  for (const auto& r : folders(store).value_or({}))
    if (row_is_server(r) && stands_for(store, body, r)) return r.index;
  return std::nullopt;
}

std::string subject_and_text(const json& body) {
  return str_key(body, msg_key::kSubject) + "\n" + str_key(body, msg_key::kText);
}

// Every message record (plane 1 and up) whose sender matches `address`.
template <class Fn>
void each_from(const atrest::AtRest& store, const std::string& address, Fn&& fn) {
  // Seats whose record does not load are passed over, so one damaged message does not end the
  // walk. `fn` returns false to stop early.
  for (const auto& at : store.keys()) {
    if (at.c != 70 || at.z == 0) continue;
    auto rec = load(store, at);
    if (!rec) continue;
    if (!sorvaline::spam::sender_match(str_key(rec->body, msg_key::kFrom), address)) continue;
    if (!fn(at, rec->body)) return;
  }
}

}  // namespace

// A fingerprint of which message this is, built from its uid, its source and its sender, subject
// and date. Flags, text and the seat are left out, so marking a message read or moving it keeps
// the value, while cutting it from its server changes it when the source keys were set.
std::string message_ident(const json& body) {
  json key = json::array();
  auto uid = body.is_object() ? body.find(msg_key::kUid) : body.end();
  // An absent key is pushed as null so that each value keeps its place in the array. Without that,
  // two records lacking different keys could give the same list.
  key.push_back(body.is_object() && uid != body.end() ? *uid : json());
  for (const char* k : {sync::kSrcHostKey, sync::kSrcUserKey, sync::kSrcFolderKey, sync::kSrcUidValidityKey,
                        msg_key::kFrom, msg_key::kSubject, msg_key::kDate}) {
    auto it = body.is_object() ? body.find(k) : body.end();
    key.push_back(body.is_object() && it != body.end() ? *it : json());
  }
  // The first 8 bytes of the digest are kept, which makes 16 hex digits.
  auto digest = core::crypto::sha256(atrest::view(compact(key)));
  return core::crypto::hex_encode(core::crypto::ByteView(digest.data(), 8));
}

// Guards an action chosen from a list that may have gone stale: the seat must still hold the
// message with this fingerprint. Call it before the action, with the value message_ident gave when
// the list was shown. An empty ident skips the check.
core::Status check_ident(const atrest::AtRest& store, const Czyx& at, std::string_view ident) {
  if (ident.empty()) return core::ok();
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  if (message_ident(rec->body) != ident)
    return core::fail("that seat now holds another message (the list changed since it was shown); nothing was done");
  return core::ok();
}

// False also when the plane is not listed or the folder table cannot be read, so a false answer
// alone does not prove that a folder is local.
bool server_plane(const atrest::AtRest& store, std::uint8_t z) {
  auto row = row_of(store, z);
  return row && row_is_server(*row);
}

// Copies the record to the next seat of plane `z` and returns that seat; the old one is no longer
// valid afterwards. A target listed as a server folder takes just the records that stand for a
// message of that folder.
core::Result<Czyx> move_message(atrest::AtRest& store, const Czyx& at, std::uint8_t z) {
  // A message already in the target plane keeps its seat. This returns before the record is looked
  // up, so success here does not show that the message exists.
  if (z == at.z) return at;
  // Where the folders cannot be read, a target cannot be told server from
  // local: nothing moves.
  if (auto listed = folders(store); !listed) return listed.take_error();
  // Header and body are carried over as raw bytes. The JSON is parsed for the server folder check
  // alone and is not written back.
  auto rec = store.get_record(at);
  if (!rec) return core::fail(kGone);
  if (auto row = row_of(store, z); row && row_is_server(*row)) {
    json body = json::parse(atrest::to_string(rec->second), nullptr, false);
    if (!stands_for(store, body, *row))
      return core::fail("this message is kept only in the sealed store, so it was not put into the server folder " +
                        row->name + " (its next sync would not know it); file it into a local folder instead");
  }
  auto seat = seat_at(z, next_seat(store, z));
  if (!seat) return core::fail("that folder has no free seat left");
  // Written first, deleted second: a failure in between leaves the message in two seats rather
  // than in none.
  if (auto st = store.put_record(*seat, rec->first, rec->second); !st)
    return core::fail("move the message: " + st.error().display());
  if (auto st = store.delete_record(at); !st) return core::fail("remove the old seat: " + st.error().display());
  return *seat;
}

core::Status remove_record(atrest::AtRest& store, const Czyx& at) {
  if (auto st = store.delete_record(at); !st) return core::fail("remove the message: " + st.error().display());
  return core::ok();
}

// Rebuilds the flag list without its seen flags, then adds one back if wanted. Repeated calls
// therefore do not pile up duplicates: a list of \Seen and \Flagged becomes \Flagged for unread,
// and \Flagged, \Seen for read. Entries that are not strings are dropped on the way.
core::Status set_msg_seen(atrest::AtRest& store, const Czyx& at, bool seen) {
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  json flags = json::array();
  auto it = rec->body.find(msg_key::kFlags);
  if (it != rec->body.end() && it->is_array())
    for (const auto& f : *it)
      if (f.is_string() && !is_seen_flag(f.get<std::string>())) flags.push_back(f);
  if (seen) flags.push_back("\\Seen");
  rec->body[msg_key::kFlags] = std::move(flags);
  return store_body(store, at, *rec, "save the read state: ");
}

namespace {

// The account key goes too, because stands_for and server_location fall back on account and folder
// when a record does not name its server. The uid is not a source key and stays in the body.
void erase_source(json& body) {
  for (const char* k : {sync::kSrcHostKey, sync::kSrcUserKey, sync::kSrcFolderKey, sync::kSrcUidValidityKey,
                        sync::kSrcAccountKey})
    body.erase(k);
}

}  // namespace

// Turns the record into a plain local one in its present seat, without touching the server or the
// header beyond its size.
core::Status detach_from_server(atrest::AtRest& store, const Czyx& at) {
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  erase_source(rec->body);
  return store_body(store, at, *rec, "save the local copy: ");
}

// Describes the server message that has to be deleted once its local copy exists. The record's own
// source wins over the owner and folder passed in, which serve as the fallback when the record
// cannot be loaded or names no source. The uid is the caller's in both cases.
sorvaline::docs::PendingDelete original_of(const atrest::AtRest& store, const Czyx& at, const Account& owner,
                                           const std::string& folder, std::uint32_t uid) {
  sorvaline::docs::PendingDelete d{sync::normal_host(owner.host), owner.user, folder, 0, uid};
  auto rec = load(store, at);
  if (!rec) return d;
  if (auto src = sync::source_of(rec->body)) {
    d.host = src->host;
    d.user = src->user;
    d.folder = src->folder;
    // Zero stands for an unknown uidvalidity, the same value the fallback above starts with.
    d.uidvalidity = src->uidvalidity.value_or(0);
  }
  return d;
}

// First half of moving a server message into a local folder: it stores a detached copy and notes
// the server original for deletion. finish_local_move is the second half and takes that note away
// again, so both must be given the same `original`.
core::Result<Czyx> copy_to_local(atrest::AtRest& store, const Czyx& at, std::uint8_t z,
                                 const std::vector<sorvaline::translator::FetchedPart>& parts,
                                 const sorvaline::docs::PendingDelete& original) {
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  // The attachment bytes are stored inside the body, since a copy without source keys can no
  // longer say where to fetch them. With no parts given, whatever the body already holds under
  // this key stays.
  if (!parts.empty()) rec->body[kKeptPartsKey] = kept_parts_json(parts);
  // The copy is the message from now on: no sync may sweep it as a server
  // message that is gone.
  erase_source(rec->body);
  auto seat = seat_at(z, next_seat(store, z));
  if (!seat) return core::fail("that folder has no free seat left");
  CORE_TRY(store_body(store, *seat, *rec, "move the message: "));
  // The copy before the entry: an entry without its copy would have the
  // next sync delete the only one.
  if (auto st = sorvaline::docs::add_pending_delete(store, original); !st) {
    (void)store.delete_record(*seat);
    // The new copy was taken back just above, so after this failure the message is still in its
    // old seat alone.
    return core::fail("move the message: " + st.error());
  }
  // Copy and entry are flushed before the old seat is deleted. If the flush fails, the old record
  // is still there.
  if (auto st = store.flush(); !st) return core::fail("move the message: " + st.error().display());
  if (auto st = store.delete_record(at); !st) return core::fail("remove the old seat: " + st.error().display());
  return *seat;
}

// Drops the pending entry and flushes, so that the finished move is not taken up again from a
// stale entry. Call it once the server original has been dealt with.
core::Status finish_local_move(atrest::AtRest& store, const sorvaline::docs::PendingDelete& original) {
  CORE_TRY(sorvaline::docs::drop_pending_delete(store, original));
  if (auto st = store.flush(); !st) return core::fail("save the finished move: " + st.error().display());
  return core::ok();
}

// Looks at the attachment list in the body, not at kept parts. A message that cannot be loaded
// counts as having none.
bool lists_attachments(const atrest::AtRest& store, const Czyx& at) {
  auto rec = load(store, at);
  if (!rec) return false;
  auto it = rec->body.find(msg_key::kAttachments);
  return it != rec->body.end() && it->is_array() && !it->empty();
}

// The keys written here are the ones kept_part reads back, so both must change together. Array
// order is the attachment index.
json kept_parts_json(const std::vector<sorvaline::translator::FetchedPart>& parts) {
  json kept = json::array();
  for (const auto& p : parts) {
    json j = json::object();
    // Attachment bytes need not be valid UTF-8, which a JSON string requires, hence base64.
    j["b64"] = core::crypto::base64_encode(atrest::view(p.bytes));
    j["content_type"] = p.content_type;
    j["name"] = p.name;
    kept.push_back(std::move(j));
  }
  return kept;
}

// Has three outcomes: the part, an empty optional when the message keeps no parts at all, or an
// error when it does keep parts but this one is out of range or does not decode.
core::Result<std::optional<sorvaline::translator::FetchedPart>> kept_part(const atrest::AtRest& store, const Czyx& at,
                                                                          std::uint64_t index) {
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  auto it = rec->body.find(kKeptPartsKey);
  if (it == rec->body.end() || !it->is_array()) return std::optional<sorvaline::translator::FetchedPart>();
  // The index counts from 0 and the message from 1: index 2 on a record with two parts reports
  // that there is no attachment 3.
  if (index >= it->size()) return core::fail("this message has no attachment " + std::to_string(index + 1));
  const json& j = (*it)[index];
  auto bytes = core::crypto::base64_decode(str_key(j, "b64"));
  if (!bytes) return core::fail("the kept attachment does not decode: " + bytes.error());
  return std::optional<sorvaline::translator::FetchedPart>(
      sorvaline::translator::FetchedPart{str_key(j, "name"), str_key(j, "content_type"), atrest::to_string(*bytes)});
}

// The plane of the server folder and the uid of the message in it. Both are needed, so an unlisted
// folder or an unusable uid gives nothing.
std::optional<std::pair<std::uint8_t, std::uint32_t>> server_home(const atrest::AtRest& store, const Czyx& at) {
  auto rec = load(store, at);
  if (!rec) return std::nullopt;
  auto home = home_plane(store, rec->body);
  auto uid = rec->body.find(msg_key::kUid);
  // The uid must be an unsigned number from 1 to UINT32_MAX. The range is checked at 64 bits,
  // because the cast below would otherwise cut a larger value down to some other message's uid.
  if (!home || uid == rec->body.end() || !uid->is_number_unsigned() || uid->get<std::uint64_t>() == 0 ||
      uid->get<std::uint64_t>() > UINT32_MAX)
    return std::nullopt;
  return std::make_pair(*home, static_cast<std::uint32_t>(uid->get<std::uint64_t>()));
}

// Finds the account that can reach the server copy, and the folder, uid and, where recorded,
// uidvalidity to look under. Unlike server_home it does not need the folder to be listed in the
// store.
std::optional<ServerLocation> server_location(const atrest::AtRest& store, const Czyx& at) {
  auto rec = load(store, at);
  if (!rec) return std::nullopt;
  const json& body = rec->body;
  auto uid = body.find(msg_key::kUid);
  if (uid == body.end() || !uid->is_number_unsigned() || uid->get<std::uint64_t>() == 0 ||
      uid->get<std::uint64_t>() > UINT32_MAX)
    return std::nullopt;
  const auto all = accounts(store);
  std::optional<Account> owner;
  sorvaline::sync::ServerSpot spot;
  spot.uid = static_cast<std::uint32_t>(uid->get<std::uint64_t>());
  if (auto src = sync::source_of(body)) {
    // The account the copy was synced for, when it still signs in there;
    // else any account that does.
    auto signs_in = [&](const Account& a) { return sync::normal_host(a.host) == src->host && a.user == src->user; };
    for (const auto& a : all)
      if (a.id == src->account && signs_in(a)) owner = a;
    // The `!owner` test keeps the account found by id, and otherwise makes the first account that
    // signs in there win.
    for (const auto& a : all)
      if (!owner && signs_in(a)) owner = a;
    spot.folder = src->folder;
    spot.uidvalidity = src->uidvalidity;
  } else {
    // Written before records named their server: account id and folder.
    const std::string account = str_key(body, sync::kSrcAccountKey), folder = str_key(body, sync::kSrcFolderKey);
    if (account.empty() || folder.empty()) return std::nullopt;
    // These records carry no host or user to compare, so the account id alone decides, whatever
    // server that account uses now.
    for (const auto& a : all)
      if (a.id == account) owner = a;
    spot.folder = folder;
    // A missing or oversized uidvalidity leaves the field unset and does not reject the location.
    if (auto v = body.find(sync::kSrcUidValidityKey);
        v != body.end() && v->is_number_unsigned() && v->get<std::uint64_t>() <= UINT32_MAX)
      spot.uidvalidity = static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  // The record names a server, but no account in the store reaches it any more.
  if (!owner) return std::nullopt;
  return ServerLocation{std::move(*owner), std::move(spot)};
}

// Updates the record after its message was moved to another folder on the server. A uid has
// meaning only together with its folder and uidvalidity, so the three change in one write. Host,
// user and account are left alone, which means the new folder must belong to the same login.
core::Status reseat_source(atrest::AtRest& store, const Czyx& at, const std::string& folder,
                           std::uint32_t uidvalidity, std::uint32_t uid) {
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  rec->body[sync::kSrcFolderKey] = folder;
  rec->body[sync::kSrcUidValidityKey] = uidvalidity;
  rec->body[msg_key::kUid] = uid;
  return store_body(store, at, *rec, "save the moved copy: ");
}

// Trains the spam model on the text and subject, adjusts the junk senders, then stamps the verdict
// on the record. The training comes first, so a failed training leaves the record as it was.
core::Status record_verdict(atrest::AtRest& store, const Czyx& at, bool spam) {
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  auto trained = sorvaline::spam::train(store, str_key(rec->body, msg_key::kText), str_key(rec->body, msg_key::kSubject), spam);
  if (!trained) return trained.take_error();
  // The user's own verdict names the sender, as the sync never does: junk
  // from this sender goes to Junk from now on, and not junk lifts that.
  auto& model = trained.value();
  const std::string from = str_key(rec->body, msg_key::kFrom), address = sorvaline::spam::sender_addr(from);
  // Both branches report whether the sender list really changed, and the model is saved again just
  // for that case.
  bool changed = spam ? sorvaline::spam::ban_sender(model, from)
                      : std::erase(model.junk_senders, address) > 0;
  if (changed) CORE_TRY(sorvaline::spam::save(store, model));
  // The user's verdict is a full score, 1.0 for spam and 0.0 for not spam, and replaces whatever
  // score and source the record had.
  rec->body[msg_key::kSpam] = json{{spam_key::kScore, spam ? 1.0 : 0.0}, {spam_key::kSource, "user"}};
  return store_body(store, at, *rec, "save the spam verdict: ");
}

// Picks the target folder, moves the message there and records the verdict. Spam goes to the local
// junk folder; anything else goes to its server folder, or to INBOX when it has none listed.
core::Result<Czyx> mark_spam(atrest::AtRest& store, const Czyx& at, bool spam) {
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  std::uint8_t target = 0;
  if (spam) {
    auto junk = ensure_junk(store);
    if (!junk) return junk.take_error();
    target = *junk;
  } else if (auto home = home_plane(store, rec->body)) {
    // Mail of a server folder goes back where its server copy is.
    target = *home;
  } else {
    auto inbox = folder_z(store, "INBOX");
    if (!inbox) return core::fail("this store has no INBOX folder to return mail to");
    target = *inbox;
  }
  auto moved = move_message(store, at, target);
  if (!moved) return moved;
  // The verdict is written to the seat the move returned, since the old one is gone by now. Coming
  // after the move, it also trains nothing when the move fails. A message already in the target
  // folder does not move but still gets its verdict.
  CORE_TRY(record_verdict(store, *moved, spam));
  return moved;
}

// A \Junk attribute outranks a telling name: the first server folder of the account with the
// attribute is returned at once, while the first one that merely has the name is remembered and
// used if the loop ends without one.
std::optional<std::uint8_t> server_junk_for(const atrest::AtRest& store, std::string_view account) {
  std::optional<std::uint8_t> named;
  for (const auto& r : folders(store).value_or({})) {
    if (r.account != account || !row_is_server(r)) continue;
    for (const auto& a : r.attrs)
      if (sorvaline::text::ascii_lower(a).find("\\junk") != std::string::npos) return r.index;
    if (!named && folder_kind(r.name) == 4) named = r.index;
  }
  return named;
}

// Asks whether this plane is a junk folder of the account, by name or by attribute. An account can
// have several such folders, so a true answer does not mean that server_junk_for would pick this
// one.
bool is_server_junk(const atrest::AtRest& store, std::string_view account, std::uint8_t z) {
  auto row = row_of(store, z);
  if (!row || row->account != account || !row_is_server(*row)) return false;
  if (folder_kind(row->name) == 4) return true;
  for (const auto& a : row->attrs)
    if (sorvaline::text::ascii_lower(a).find("\\junk") != std::string::npos) return true;
  return false;
}

// Puts the sender of the message on the blocked or allowed list and trains the spam filter with
// its mail. Blocking also files the sender's stored messages as junk, on the server through
// `mover` where that is possible. The result counts the messages filed and those the mover could
// not move.
core::Result<SenderPolicy> set_sender_policy(atrest::AtRest& store, const Czyx& at, bool block,
                                             const ServerMover& mover) {
  auto rec = load(store, at);
  if (!rec) return rec.take_error();
  SenderPolicy out;
  out.address = sorvaline::text::ascii_lower(from_addr(str_key(rec->body, msg_key::kFrom)));
  if (out.address.find('@') == std::string::npos) return core::fail("this message has no usable sender address");

  // Only entries naming this very address give way; a domain entry on
  // either list stays, so blocking one sender never unblocks its domain.
  auto settings = sync::spam_settings(store);
  auto same = [&](const std::string& entry) {
    return ascii_iequals(sorvaline::text::trim(entry), out.address);
  };
  std::erase_if(settings.blocked, same);
  std::erase_if(settings.allowed, same);
  (block ? settings.blocked : settings.allowed).push_back(out.address);
  CORE_TRY(sync::save_spam_settings(store, settings));

  int trained = 0;
  each_from(store, out.address, [&](const Czyx&, const json& body) {
    if (sorvaline::spam::train_text(store, subject_and_text(body), block)) ++trained;
    // Training stops after 20 messages that took; those that failed to train do not count towards
    // the 20.
    return trained < 20;
  });
  if (!block) return out;

  // The seats are collected before anything is filed, because the loop below adds and deletes
  // records that the walk would otherwise run into.
  std::vector<Czyx> found;
  each_from(store, out.address, [&](const Czyx& m, const json&) {
    found.push_back(m);
    return true;
  });
  std::optional<std::uint8_t> local_junk;  // seated for the first message that needs it
  for (const auto& m : found) {
    // An empty mover gives no location, which sends the message down the local path below.
    auto loc = mover ? server_location(store, m) : std::nullopt;
    auto server_junk = loc ? server_junk_for(store, loc->account.id) : std::nullopt;
    auto junk_row = server_junk ? row_of(store, *server_junk) : std::nullopt;
    if (loc && junk_row) {
      const std::string& name = junk_row->name;
      // The server already has this message in junk, so just the stored copy may need to move, and
      // the mover is not called.
      if (loc->spot.folder == name) {
        if (m.z == *server_junk || move_message(store, m, *server_junk)) ++out.filed;
        continue;
      }
      auto moved = mover(*loc, name);
      // One refused server move does not end the run. The message is counted as failed and its
      // copy stays in its folder.
      if (!moved) {
        ++out.failed;
        continue;
      }
      // The copy follows its message, or goes and the next sync brings it
      // from the server's Junk.
      bool followed = *moved && reseat_source(store, m, name, (*moved)->uidvalidity, (*moved)->uid) &&
                      move_message(store, m, *server_junk);
      // The copy is dropped when the mover gave no new uid or the copy could not be moved along;
      // the message itself is in the server's junk by then, so it still counts as filed.
      if (followed || remove_record(store, m)) ++out.filed;
      continue;
    }
    if (!local_junk) {
      auto junk = ensure_junk(store);
      if (!junk) return junk.take_error();
      local_junk = *junk;
    }
    // Three cases without a server move: a message already in the local junk folder is just
    // counted, one in another local folder is moved there, and a copy in a server folder's plane
    // is removed from the store.
    if (m.z == *local_junk) {
      ++out.filed;
    } else if (!server_plane(store, m.z)) {
      if (move_message(store, m, *local_junk)) ++out.filed;
    } else if (remove_record(store, m)) {
      ++out.filed;
    }
  }
  return out;
}

// True means the address was newly added. It returns false without saving when there is no usable
// address or when it is already listed, so callers can tell a change from a repeat.
core::Result<bool> remember_blocked_sender(atrest::AtRest& store, std::string_view from) {
  std::string address = sorvaline::text::unicode_lower(sorvaline::text::trim(from_addr(from)));
  if (address.find('@') == std::string::npos) return false;
  auto settings = sync::spam_settings(store);
  for (const auto& e : settings.blocked)
    if (ascii_iequals(e, address)) return false;
  settings.blocked.push_back(address);
  CORE_TRY(sync::save_spam_settings(store, settings));
  return true;
}

// Makes a rule that files later mail from this sender under Newsletters, and returns whether one
// was made. Any other folder is ignored, so callers can pass whichever folder a message was filed
// to.
core::Result<bool> remember_newsletter_sender(atrest::AtRest& store, std::string_view from, std::string_view folder) {
  if (!ascii_iequals(folder, "newsletters")) return false;
  std::string address = from_addr(from);
  if (address.find('@') == std::string::npos) return false;
  // A disabled rule, or one that matches in another mode, does not count as already there, so a
  // new rule is still added next to it.
  for (const auto& r : rules(store))
    if (r.enabled && r.field == "from" && r.mode == "equals" && ascii_iequals(r.pattern, address) &&
        ascii_iequals(r.folder, "newsletters"))
      return false;
  auto id = new_record_id();
  if (!id) return id.take_error();
  CORE_TRY(save_rule(store, Rule{*id, "from", "equals", address, "Newsletters", true}));
  return true;
}

// Removes the account with its folders, messages and drafts, and returns how many of the latter
// three there were.
core::Result<Purged> purge_account(atrest::AtRest& store, const Account& account) {
  Purged out;
  // The account's sent folder is also found by this name, so its row is caught even when it does
  // not carry the account id. The label must be built just as it was when the folder was named.
  const std::string sent = "Sent (" + account_label(account) + ")";
  std::vector<std::uint8_t> planes;
  std::vector<json> kept;
  // An unreadable table would hide the account's folders: nothing is removed.
  auto table = folder_table_rows(store);
  if (!table) return table.take_error();
  for (const auto& row : *table) {
    auto r = folder_row_from_json(row);
    // Rows that do not parse are kept in their raw form, so rewriting the table does not lose
    // entries this code cannot read.
    if (r && (r->account == account.id || r->name == sent)) planes.push_back(r->index);
    else kept.push_back(row);
  }
  const auto keys = store.keys();
  for (std::uint8_t z : planes) {
    std::vector<Czyx> doomed;
    // Seats with y equal to 0 are left out of the deletion and of the message count.
    for (const auto& at : keys)
      if (at.c == 70 && at.z == z && at.y != 0) doomed.push_back(at);
    if (doomed.empty()) continue;
    out.messages += doomed.size();
    (void)store.delete_records(doomed);
  }
  out.folders = planes.size();
  if (!planes.empty()) (void)write_folder_table(store, kept);

  auto drafts = read_drafts(store);
  const auto before = drafts.size();
  std::erase_if(drafts, [&](const Draft& d) { return d.account == account.id; });
  // Counted as the difference in size: 7 drafts before and 5 after gives 2.
  out.drafts = before - drafts.size();
  (void)sorvaline::docs::rewrite_page(store, kDraftsDoc.at, kDraftsDoc.title, kDraftsDoc.kind, drafts_json(drafts));

  auto all = accounts(store);
  const auto n = all.size();
  std::erase_if(all, [&](const Account& a) { return a.id == account.id; });
  // An unchanged size means that no entry had this id.
  if (all.size() == n) return core::fail("no account with id " + account.id);
  json arr = json::array();
  for (const auto& a : all) arr.push_back(account_json(a));
  json doc = json::object();
  doc[doc_key::kAccounts] = std::move(arr);
  CORE_TRY(sorvaline::docs::rewrite_page(store, kAccountsDoc.at, kAccountsDoc.title, kAccountsDoc.kind, compact(doc)));
  return out;
}

}  // namespace mail
