/*
 * Reads and writes JSON records in the store for the other document code. Pages and engine records
 * differ only in their header and share put_with for the write. The two rewrite functions run
 * check_rewritable first, so a document that is present but unreadable is kept; the plain put
 * functions write without looking.
 */
#include "sorvaline/records.h"

#include "core/util.h"

namespace sorvaline::docs {

std::uint64_t now_secs() { return core::now_secs(); }

std::string coord_str(const Czyx& at) { return core::coord_str(at); }

std::string compact(const nlohmann::json& j) {
  // Invalid UTF-8 is replaced by U+FFFD instead of making dump throw, so a stray byte in one mail
  // text cannot stop a save. The -1 gives a single line without indentation.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

core::Status put_with(atrest::AtRest& store, const Czyx& at, tovucoords::TovuHeader header,
                      std::string_view body) {
  auto st = store.put_record(at, header, atrest::view(body));
  if (!st) return core::fail("writing " + coord_str(at) + ": " + st.error().display());
  return core::ok();
}

}  // namespace

core::Status put_page(atrest::AtRest& store, const Czyx& at, std::string_view title,
                      std::string_view kind, std::string_view body) {
  tovucoords::TovuHeader h;
  h.title = std::string(title);
  h.doc_type = std::string(kind);
  h.written_at = now_secs();
  h.size_bytes = body.size();
  h.flags = 15;
  return put_with(store, at, std::move(h), body);
}

core::Status put_engine_record(atrest::AtRest& store, const Czyx& at, std::string_view title,
                               std::string_view kind, std::string_view body) {
  tovucoords::TovuHeader h;
  // Unlike put_page, this sets neither a write time nor flags, so both keep the header's defaults.
  h.title = std::string(title);
  h.doc_type = std::string(kind);
  h.size_bytes = body.size();
  return put_with(store, at, std::move(h), body);
}

namespace {

std::optional<nlohmann::json> parse(const atrest::Bytes& body) {
  // The false turns exceptions off: malformed text comes back as a discarded value, which becomes
  // nullopt here. A document holding a plain null is still a value.
  auto j = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace

std::optional<nlohmann::json> read_json(const atrest::AtRest& store, const Czyx& at) {
  auto rec = store.read_record(at);
  // An absent record, a failed read and malformed JSON all give nullopt, so a caller about to
  // overwrite must ask check_rewritable to tell them apart.
  if (!rec) return std::nullopt;
  return parse(rec->body);
}

core::Status check_rewritable(const atrest::AtRest& store, const Czyx& at) {
  // This read keeps failure and absence apart: a failure blocks the rewrite and passes its kind
  // on, while an absent record may be created.
  auto read = store.read(at);
  if (!read.ok())
    return core::fail(read.kind(), "the document at " + coord_str(at) + " could not be read (" +
                                                            read.failure().display() + "); it was left untouched");
  const auto& rec = *read;
  if (!rec) return core::ok();
  // Only the syntax is tested; JSON of an unexpected shape counts as rewritable.
  if (!parse(rec->body))
    return core::fail("the document at " + coord_str(at) +
                      " is not readable JSON; it was left untouched");
  return core::ok();
}

core::Status rewrite_page(atrest::AtRest& store, const Czyx& at, std::string_view title,
                          std::string_view kind, std::string_view body) {
  // A failed check returns from here, before put_page runs.
  CORE_TRY(check_rewritable(store, at));
  return put_page(store, at, title, kind, body);
}

core::Status rewrite_engine_record(atrest::AtRest& store, const Czyx& at, std::string_view title,
                                   std::string_view kind, std::string_view body) {
  CORE_TRY(check_rewritable(store, at));
  return put_engine_record(store, at, title, kind, body);
}

}  // namespace sorvaline::docs
