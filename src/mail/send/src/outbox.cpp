// The outbox: one store record per message on its way to the SMTP server.
#include "core/crypto/bytes.h"
#include "mail/send.h"
#include "sorvaline/records.h"

namespace mail {
namespace {

// Keeps outgoing messages as JSON records, with the store itself as the only account of which
// seats are taken. put_outbox writes a message at a free seat and returns its coordinate,
// pending_outbox reads the messages back, and clear_outbox frees the seat. Optional texts may be
// missing from a record, because this helper reads a missing or non-string value as empty.
std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_outbox_at(const Czyx& at) { return at.c == 70 && at.z == 0 && at.y == 1 && at.x >= 1 && at.x <= 254; }

json outgoing_json(const Outgoing& o) {
  json j = json::object();
  j["account"] = o.account;
  j["from"] = o.from;
  // Null keeps "no reply address" apart from an empty one: the reader sets the field only when it
  // finds a string.
  j["reply_to"] = o.reply_to ? json(*o.reply_to) : json(nullptr);
  j["rcpts"] = o.rcpts;
  j["to_text"] = o.to_text;
  j["cc_text"] = o.cc_text;
  if (!o.draft_id.empty()) j["draft"] = o.draft_id;
  j["subject"] = o.subject;
  j["body"] = o.body;
  json atts = json::array();
  for (const auto& a : o.attachments) {
    json e = json::object();
    e["name"] = a.name;
    e["mime"] = a.mime;
    // Attachment data can be any bytes, which a JSON string cannot hold as they are.
    e["b64"] = core::crypto::base64_encode(core::crypto::as_bytes(a.data));
    atts.push_back(std::move(e));
  }
  j["attachments"] = std::move(atts);
  j["at"] = o.at;
  if (!o.message_id.empty()) j["message_id"] = o.message_id;
  return j;
}

std::optional<Outgoing> outgoing_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Outgoing o;
  o.account = str(j, "account");
  o.from = str(j, "from");
  // Without an account deliver could not look up the server settings, so such a record counts as
  // unreadable.
  if (o.account.empty() || o.from.empty()) return std::nullopt;
  if (auto r = j.find("reply_to"); r != j.end() && r->is_string()) o.reply_to = r->get<std::string>();
  auto rc = j.find("rcpts");
  if (rc == j.end() || !rc->is_array()) return std::nullopt;
  for (const auto& r : *rc)
    if (r.is_string()) o.rcpts.push_back(r.get<std::string>());
  o.to_text = str(j, "to_text");
  o.cc_text = str(j, "cc_text");
  o.draft_id = str(j, "draft");
  o.subject = str(j, "subject");
  o.body = str(j, "body");
  o.message_id = str(j, "message_id");
  if (auto at = j.find("at"); at != j.end() && at->is_number_unsigned()) o.at = at->get<std::uint64_t>();
  if (auto a = j.find("attachments"); a != j.end() && a->is_array()) {
    for (const auto& e : *a) {
      if (!e.is_object()) return std::nullopt;
      auto bytes = core::crypto::base64_decode(str(e, "b64"));
      // A damaged attachment is not sent as an empty file: the record is
      // left for the user rather than a message going out without it.
      if (!bytes) return std::nullopt;
      o.attachments.push_back({str(e, "name"), str(e, "mime"), std::string(bytes->begin(), bytes->end())});
    }
  }
  return o;
}

core::Result<Czyx> put_outbox(atrest::AtRest& store, const Outgoing& o) {
  // Sized 255 so that seat 254 is a valid index; entry 0 goes unused. Seats are marked by key
  // alone, so an unreadable record still holds its seat and is not overwritten.
  std::vector<bool> used(255, false);
  for (const auto& at : store.keys())
    if (is_outbox_at(at)) used[at.x] = true;
  // Takes the lowest gap: with 1, 2 and 4 in use, the message goes to 3. The bound must stay below
  // 255, since an 8-bit x would wrap to 0 and the loop would not end.
  for (std::uint8_t x = 1; x <= 254; ++x) {
    if (used[x]) continue;
    Czyx at{70, 0, 1, x};
    CORE_TRY(sorvaline::docs::put_page(store, at, kOutboxTitle, kOutboxKind, compact(outgoing_json(o))));
    return at;
  }
  return core::fail("too many messages are waiting to be sent");
}

std::vector<std::pair<Czyx, Outgoing>> pending_outbox(const atrest::AtRest& store) {
  std::vector<std::pair<Czyx, Outgoing>> out;
  for (const auto& at : store.keys()) {
    if (!is_outbox_at(at)) continue;
    auto j = sorvaline::docs::read_json(store, at);
    if (!j) continue;
    if (auto o = outgoing_from_json(*j)) out.emplace_back(at, std::move(*o));
  }
  return out;
}

// Once the record is gone the next start cannot send the message again, so deliver calls this only
// after the server took it, after the draft and note were stored, or when the account no longer
// exists.
core::Status clear_outbox(atrest::AtRest& store, const Czyx& at) {
  auto st = store.delete_record(at);
  if (!st) return core::fail("clearing the outbox record " + sorvaline::docs::coord_str(at) + ": " + st.error().display());
  return core::ok();
}

}  // namespace mail
