/*
 * Keeps the mail drafts together in one JSON page of the store. Saving or deleting a draft
 * therefore reads the whole list, changes it in memory and rewrites the page. The order on the
 * page carries no meaning, because reading sorts the drafts by time, newest first. A form is
 * turned into a draft separately, and an empty id there makes the save create a new draft.
 */
#include "mail/drafts.h"

#include <algorithm>

#include "core/crypto/bytes.h"
#include "core/util.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {

std::vector<Draft> read_drafts(const atrest::AtRest& store) {
  std::vector<Draft> out;
  auto doc = sorvaline::docs::read_json(store, kDraftsDoc.at);
  if (!doc || !doc->is_object()) return out;
  auto arr = doc->find(doc_key::kDrafts);
  if (arr == doc->end() || !arr->is_array()) return out;
  for (const auto& e : *arr)
    if (auto d = draft_from_json(e)) out.push_back(std::move(*d));
  // Times are whole seconds, so two drafts can tie; the stable sort then keeps them in page order.
  std::stable_sort(out.begin(), out.end(), [](const Draft& a, const Draft& b) { return a.at > b.at; });
  return out;
}

std::string drafts_json(const std::vector<Draft>& drafts) {
  json arr = json::array();
  for (const auto& d : drafts) arr.push_back(draft_json(d));
  json doc = json::object();
  doc[doc_key::kDrafts] = std::move(arr);
  return compact(doc);
}

std::optional<Draft> draft_by_id(const atrest::AtRest& store, const std::string& id) {
  for (auto& d : read_drafts(store))
    if (d.id == id) return d;
  return std::nullopt;
}

namespace {
core::Status write(atrest::AtRest& store, const std::vector<Draft>& drafts) {
  return sorvaline::docs::rewrite_page(store, kDraftsDoc.at, kDraftsDoc.title, kDraftsDoc.kind, drafts_json(drafts));
}
}  // namespace

core::Result<std::string> save_draft(atrest::AtRest& store, Draft draft) {
  // A blank id means a new draft: 4 random bytes give an id of 8 hex digits.
  if (sorvaline::text::trim(draft.id).empty()) {
    auto rnd = core::random_bytes(4);
    if (!rnd) return rnd.context("making a draft id");
    draft.id = core::crypto::hex_encode(*rnd);
  }
  draft.at = static_cast<std::int64_t>(core::now_secs());
  auto drafts = read_drafts(store);
  // Dropping the older draft with this id turns the append below into a replace.
  std::erase_if(drafts, [&](const Draft& d) { return d.id == draft.id; });
  // Copied first, because the move below empties the draft.
  std::string id = draft.id;
  drafts.push_back(std::move(draft));
  CORE_TRY(write(store, drafts));
  return id;
}

Draft draft_from_form(const Form& form) {
  auto get = [&](const char* key, bool trimmed) {
    auto it = form.find(key);
    if (it == form.end()) return std::string();
    // The body alone is asked for untrimmed, so its leading and trailing white space survives.
    return trimmed ? std::string(sorvaline::text::trim(it->second)) : it->second;
  };
  Draft d;
  d.id = get("draft", true);
  d.to = get("to", true);
  d.cc = get("cc", true);
  d.subject = get("subject", true);
  d.body = get("body", false);
  d.account = get("account", true);
  return d;
}

core::Status delete_draft(atrest::AtRest& store, const std::string& id) {
  auto drafts = read_drafts(store);
  std::size_t removed = std::erase_if(drafts, [&](const Draft& d) { return d.id == id; });
  if (removed == 0) return core::fail("that draft is no longer there");
  return write(store, drafts);
}

}  // namespace mail
