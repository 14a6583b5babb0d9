/*
 * Converts address book entries and distribution lists to JSON objects and back. Both readers
 * return a value for any input, with empty texts where a member is missing or is no string.
 */
#include "sorvaline/address_book.h"

#include "fields.h"
#include "sorvaline/mail_keys.h"
#include "sorvaline/text.h"

namespace sorvaline::docs {
namespace {

using detail::json;
using detail::text_at;
namespace key = book_key;

}  // namespace

json zedazur_json(const Zedazur& z) {
  json j = json::object();
  j[key::kEmail] = z.email;
  j[key::kId] = z.id;
  j[key::kName] = z.name;
  return j;
}

Zedazur zedazur_from_json(const json& j) {
  return Zedazur{text_at(j, key::kId), text_at(j, key::kName), text_at(j, key::kEmail)};
}

json dist_list_json(const DistList& l) {
  json j = json::object();
  j[key::kId] = l.id;
  j[key::kMembers] = l.members;
  j[key::kName] = l.name;
  j[key::kNote] = l.note;
  return j;
}

DistList dist_list_from_json(const json& j) {
  DistList l{text_at(j, key::kId), text_at(j, key::kName), text_at(j, key::kNote), {}};
  if (!j.is_object()) return l;
  auto m = j.find(key::kMembers);
  if (m != j.end() && m->is_array())
    for (const auto& e : *m) {
      // Elements that are no strings are dropped, and so are those left empty by trimming: ["a ",
      // 5, " "] gives the single member "a". Duplicates stay, in document order.
      if (!e.is_string()) continue;
      std::string t(text::trim(e.get_ref<const std::string&>()));
      if (!t.empty()) l.members.push_back(std::move(t));
    }
  return l;
}

}  // namespace sorvaline::docs
