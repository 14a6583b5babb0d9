/*
 * Reads the uid out of a stored message document, giving nullopt when the document or a usable uid
 * is missing.
 */
#include "sorvaline/stored_message.h"

#include "fields.h"
#include "sorvaline/records.h"

namespace sorvaline::docs {

std::optional<std::uint32_t> record_uid(const atrest::AtRest& store, const tovucoords::Czyx& at) {
  auto doc = read_json(store, at);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto uid = detail::unsigned_at(*doc, msg_key::kUid);
  if (!uid) return std::nullopt;
  // Keeps the low 32 bits, so 4294967298 gives 2.
  return static_cast<std::uint32_t>(*uid);
}

}  // namespace sorvaline::docs
