/*
 * Converts mail folder rows to JSON and back, with two readers that treat the index differently.
 * folder_row_from_json accepts only 1 to 255, while sync_folder_row keeps the low eight bits of a
 * larger number. Both reject a row whose resulting index is 0 and share attrs_at for the
 * attributes.
 */
#include "sorvaline/folder_row.h"

#include <algorithm>

#include "fields.h"
#include "sorvaline/mail_keys.h"
#include "sorvaline/text.h"

namespace sorvaline::docs {
namespace {

using detail::json;
using detail::text_at;
namespace key = folder_key;

std::vector<std::string> attrs_at(const json& j) {
  std::vector<std::string> out;
  auto attrs = j.find(key::kAttrs);
  if (attrs != j.end() && attrs->is_array())
    for (const auto& a : *attrs)
      if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

}  // namespace

json folder_row_json(const FolderRow& r) {
  json j = json::object();
  j[key::kAccount] = r.account;
  j[key::kAttrs] = r.attrs;
  j[key::kIndex] = r.index;
  j[key::kName] = r.name;
  return j;
}

std::optional<FolderRow> folder_row_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key::kIndex);
  if (it == j.end() || !(it->is_number_unsigned() || it->is_number_integer())) return std::nullopt;
  // Large unsigned values are cut to 1000 before the cast, since one above the signed range could
  // turn negative. Any number over 255 would do as the limit, because the range test below then
  // rejects the row.
  std::int64_t idx = it->is_number_unsigned()
                         ? static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 1000))
                         : it->get<std::int64_t>();
  if (idx < 1 || idx > 255) return std::nullopt;
  FolderRow r;
  r.index = static_cast<std::uint8_t>(idx);
  // A row without a readable name is kept and gets "?", whereas sync_folder_row leaves the name
  // empty.
  r.name = text_at(j, key::kName, "?");
  r.account = text_at(j, key::kAccount);
  r.attrs = attrs_at(j);
  return r;
}

std::optional<FolderRow> sync_folder_row(const json& j) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key::kIndex);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return std::nullopt;
  // An index of 300 gives plane 44 and 256 gives 0, which is rejected below; folder_row_from_json
  // refuses both.
  auto plane = static_cast<std::uint8_t>(it->get<std::uint64_t>() & 0xff);
  if (plane == 0) return std::nullopt;
  FolderRow r;
  r.index = plane;
  r.name = text_at(j, key::kName);
  r.account = text_at(j, key::kAccount);
  r.attrs = attrs_at(j);
  return r;
}

bool is_local(const std::vector<std::string>& attrs) {
  return std::any_of(attrs.begin(), attrs.end(), [](const std::string& a) { return text::ascii_iequals(a, "local"); });
}

}  // namespace sorvaline::docs
