/*
 * Reads and writes the store's one retention number, falling back to kDefaultKeep when the
 * document is absent, malformed or holds an unusable value.
 */
#include "mail/retention.h"

#include "mail/records.h"
#include "sorvaline/records.h"

namespace mail {

std::uint64_t retention_keep(const atrest::AtRest& store) {
  auto doc = sorvaline::docs::read_json(store, kRetentionDoc.at);
  if (!doc || !doc->is_object()) return kDefaultKeep;
  auto it = doc->find("keep_max");
  if (it == doc->end()) return kDefaultKeep;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A non-negative number held as a signed integer is accepted too; negatives, fractions and
  // strings fall through to the default.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return kDefaultKeep;
}

core::Status save_retention(atrest::AtRest& store, std::uint64_t keep_max) {
  json doc = json::object();
  doc["keep_max"] = keep_max;
  return sorvaline::docs::put_page(store, kRetentionDoc.at, kRetentionDoc.title, kRetentionDoc.kind, compact(doc));
}

}  // namespace mail
