/*
 * Finds the mailing lists among the stored messages and sums up each in one row. A message's
 * headers are turned into list data, the list data into a key, and messages with the same key are
 * counted together. The key for a single message comes from the same two steps, so it can be
 * matched against the rows.
 */
#include "mail/lists.h"

#include <algorithm>
#include <map>

#include "mail/predicates.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"
#include "sorvaline/translator/list_meta.h"

namespace mail {

namespace {

// Header names are lowered before the lookup. A value that is not a string counts as empty, and
// headers that are no object count as none.
std::optional<sorvaline::translator::ListMeta> meta_of(const json& h) {
  sorvaline::translator::HeaderList headers;
  if (h.is_object())
    for (const auto& [k, v] : h.items())
      headers.emplace_back(sorvaline::text::ascii_lower(k), v.is_string() ? v.get<std::string>() : std::string());
  return sorvaline::translator::list_meta(headers);
}

// The address is preferred, as names can vary. Without a usable address the name serves, marked
// with "#": "News" becomes "#news". With neither, the message belongs to no list.
std::optional<std::string> key_of(const sorvaline::translator::ListMeta& meta) {
  if (emailish(meta.address)) return sorvaline::text::ascii_lower(sorvaline::text::trim(meta.address));
  if (!sorvaline::text::trim(meta.name).empty()) return "#" + sorvaline::text::ascii_lower(meta.name);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> list_key(const json& headers) {
  auto meta = meta_of(headers);
  return meta ? key_of(*meta) : std::nullopt;
}

std::vector<ListRow> mail_lists(const atrest::AtRest& store) {
  std::map<std::string, ListRow> rows;
  for (const auto& at : store.keys()) {
    if (at.c != 70 || at.z == 0) continue;
    auto body = sorvaline::docs::read_json(store, at);
    if (!body || !body->is_object()) continue;
    auto h = body->find("headers");
    auto meta = meta_of(h != body->end() ? *h : json());
    if (!meta) continue;
    auto found = key_of(*meta);
    if (!found) continue;
    const std::string& key = *found;
    std::string date;
    if (auto d = body->find("date"); d != body->end() && d->is_string()) date = d->get<std::string>();
    // A key seen for the first time gets an empty row, filled from this message; later messages
    // only add to it.
    auto [it, fresh] = rows.try_emplace(key);
    ListRow& row = it->second;
    if (fresh) {
      row.key = key;
      row.name = meta->name;
      row.address = meta->address;
      row.unsubscribe_url = meta->unsubscribe_url;
      row.unsubscribe_mailto = meta->unsubscribe_mailto;
      row.one_click = meta->one_click;
    }
    ++row.count;
    if (std::find(row.folders.begin(), row.folders.end(), at.z) == row.folders.end()) row.folders.push_back(at.z);
    if (date > row.last_date) row.last_date = date;
    row.one_click = row.one_click || meta->one_click;
    // Later messages fill in what earlier ones lacked but do not replace it.
    if (!row.unsubscribe_url) row.unsubscribe_url = meta->unsubscribe_url;
    if (!row.unsubscribe_mailto) row.unsubscribe_mailto = meta->unsubscribe_mailto;
    if (sorvaline::text::trim(row.address).empty()) row.address = meta->address;
  }
  std::vector<ListRow> out;
  out.reserve(rows.size());
  for (auto& [k, r] : rows) out.push_back(std::move(r));
  // Busiest lists first, then by name; rows equal in both stay in the map's key order.
  std::stable_sort(out.begin(), out.end(), [](const ListRow& a, const ListRow& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  return out;
}

}  // namespace mail
