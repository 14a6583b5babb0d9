/*
 * Keeps the list of server messages still to be deleted in one JSON document. Adding and dropping
 * both load the whole list, change it in memory and write it back, and skip the write when nothing
 * changes. The store is read and written in separate steps, so two callers changing the list at
 * once need ordering from outside.
 */
#include "sorvaline/pending_deletes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "sorvaline/mail_plane.h"
#include "sorvaline/records.h"

namespace sorvaline::docs {
namespace {

using json = nlohmann::json;
using sync::kPendingDeletesDoc;

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint32_t u32(const json& j, const char* key) {
  auto it = j.find(key);
  // Values that do not fit 32 bits give 0 instead of being cut, so 4294967297 cannot pass for uid
  // 1.
  if (it == j.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) return 0;
  return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

std::vector<PendingDelete> pending_deletes(const atrest::AtRest& store) {
  std::vector<PendingDelete> out;
  auto doc = read_json(store, kPendingDeletesDoc.at);
  if (!doc || !doc->is_object()) return out;
  auto list = doc->find("deletes");
  if (list == doc->end() || !list->is_array()) return out;
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    PendingDelete d{str(e, "host"), str(e, "user"), str(e, "folder"), u32(e, "uidvalidity"), u32(e, "uid")};
    // Host, folder and a nonzero uid are needed for an entry to count; an empty user or a
    // uidvalidity of 0 is let through. Entries skipped here vanish from the document at the next
    // save made from this list.
    if (d.host.empty() || d.folder.empty() || d.uid == 0) continue;
    out.push_back(std::move(d));
  }
  return out;
}

core::Status save_pending_deletes(atrest::AtRest& store, const std::vector<PendingDelete>& all) {
  json list = json::array();
  for (const auto& d : all)
    list.push_back(json{{"folder", d.folder}, {"host", d.host}, {"uid", d.uid}, {"uidvalidity", d.uidvalidity},
                        {"user", d.user}});
  // rewrite_page refuses to replace content that is not readable JSON, which matters because
  // pending_deletes gives an empty list for it.
  return rewrite_page(store, kPendingDeletesDoc.at, kPendingDeletesDoc.title, kPendingDeletesDoc.kind,
                  compact(json{{"deletes", std::move(list)}}));
}

core::Status add_pending_delete(atrest::AtRest& store, const PendingDelete& d) {
  auto all = pending_deletes(store);
  // An equal entry is not added twice, so repeating the call is harmless and costs no write.
  if (std::find(all.begin(), all.end(), d) != all.end()) return core::ok();
  all.push_back(d);
  return save_pending_deletes(store, all);
}

core::Status drop_pending_delete(atrest::AtRest& store, const PendingDelete& d) {
  auto all = pending_deletes(store);
  // std::remove only moves the kept entries to the front and returns their new end. If that is the
  // old end, nothing matched; otherwise the erase below cuts off the rest.
  auto end = std::remove(all.begin(), all.end(), d);
  if (end == all.end()) return core::ok();
  all.erase(end, all.end());
  return save_pending_deletes(store, all);
}

}  // namespace sorvaline::docs
