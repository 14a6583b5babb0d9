/*
 * Converts mail drafts, with their attachments embedded as base64 text, to JSON objects and back.
 * draft_json and draft_from_json handle the draft itself and call the attachment pair once per
 * element, so the order of attachments is kept. Only a missing or non-text id makes a draft
 * unreadable; other members fall back to empty or zero.
 */
#include "sorvaline/draft.h"

#include <limits>

#include "core/crypto/bytes.h"
#include "fields.h"
#include "sorvaline/mail_keys.h"

namespace sorvaline::docs {
namespace {

using detail::json;
using detail::text_at;
namespace key = draft_key;

// A JSON integer within the signed 64-bit range; 0 for anything else.
std::int64_t signed_at(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_unsigned()) {
    std::uint64_t v = it->get<std::uint64_t>();
    // The limit is compared as unsigned, because a value such as 9223372036854775808 would turn
    // negative in the cast; it gives 0 instead.
    return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(v) : 0;
  }
  // Negative integers from parsed text arrive here, since non-negative ones are held as unsigned
  // and were handled above.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

}  // namespace

json draft_attach_json(const DraftAttach& a) {
  json j = json::object();
  j[key::kFileB64] = core::crypto::base64_encode(a.bytes);
  j[key::kFileMime] = a.mime;
  j[key::kFileName] = a.name;
  return j;
}

DraftAttach draft_attach_from_json(const json& j) {
  DraftAttach a;
  a.name = text_at(j, key::kFileName);
  a.mime = text_at(j, key::kFileMime);
  // Text that does not decode leaves the bytes empty, but the attachment keeps its name and type
  // and its place in the list.
  if (auto b = core::crypto::base64_decode(text_at(j, key::kFileB64))) a.bytes = std::move(*b);
  return a;
}

json draft_json(const Draft& d) {
  json j = json::object();
  j[key::kId] = d.id;
  j[key::kTo] = d.to;
  j[key::kCc] = d.cc;
  j[key::kSubject] = d.subject;
  j[key::kBody] = d.body;
  j[key::kAccount] = d.account;
  j[key::kAt] = d.at;
  json atts = json::array();
  for (const auto& a : d.attachments) atts.push_back(draft_attach_json(a));
  j[key::kAttachments] = std::move(atts);
  return j;
}

std::optional<Draft> draft_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = j.find(key::kId);
  // The id only has to be a string, so an empty one is accepted.
  if (id == j.end() || !id->is_string()) return std::nullopt;
  Draft d;
  d.id = id->get<std::string>();
  d.to = text_at(j, key::kTo);
  d.cc = text_at(j, key::kCc);
  d.subject = text_at(j, key::kSubject);
  d.body = text_at(j, key::kBody);
  d.account = text_at(j, key::kAccount);
  d.at = signed_at(j, key::kAt);
  auto atts = j.find(key::kAttachments);
  if (atts != j.end() && atts->is_array())
    for (const auto& a : *atts) d.attachments.push_back(draft_attach_from_json(a));
  return d;
}

}  // namespace sorvaline::docs
