// Record writing helpers shared by the desktop program and the mail engine:
// the standard record writer put_page, the "c.z.y.x" text of a coordinate,
// the clock in whole seconds, and the guard that keeps an unreadable
// document from being replaced by a whole rewrite.
//
// Nothing here locks: callers hold their exclusive use of the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "atrest/atrest.h"
#include "core/result.h"

namespace sorvaline::docs {

using tovucoords::Czyx;

// Whole seconds since the Unix epoch; 0 when the clock stands before it.
std::uint64_t now_secs();

// "c.z.y.x" in unsigned decimal.
std::string coord_str(const Czyx& at);

// Compact JSON text, as every mail document and record body is written;
// bytes that are not UTF-8 are replaced, never thrown.
std::string compact(const nlohmann::json& j);

// The standard header: title, kind, write time (now), size = body length,
// flags 15; then AtRest::put_record. Does not flush.
// Error: "writing {coord}: {store error display}".
core::Status put_page(atrest::AtRest& store, const Czyx& at, std::string_view title,
                      std::string_view kind, std::string_view body);

// The engine's own header: title, kind and size, no write time, flags 0.
// Error: "writing {coord}: {store error display}".
core::Status put_engine_record(atrest::AtRest& store, const Czyx& at, std::string_view title,
                               std::string_view kind, std::string_view body);

// The body of a record parsed as JSON; nothing when absent, not opened or
// not JSON. Readers of documents never fail.
std::optional<nlohmann::json> read_json(const atrest::AtRest& store, const Czyx& at);

// Whether a whole rewrite of the document at `at` may go ahead: yes when
// it is absent or its body opens and parses as JSON. A document that is
// there but cannot be read (sealed under another key, damaged, not JSON)
// is refused, so a rewrite never silently destroys what the user had:
// "the document at {coord} could not be read ({store error}); it was left
// untouched", "the document at {coord} does not open under this key; it was
// left untouched" or "the document at {coord} is not readable JSON; it was
// left untouched".
core::Status check_rewritable(const atrest::AtRest& store, const Czyx& at);

// check_rewritable, then put_page / put_engine_record: the writers of whole
// documents (rewritten on every change) go through these.
core::Status rewrite_page(atrest::AtRest& store, const Czyx& at, std::string_view title,
                          std::string_view kind, std::string_view body);
core::Status rewrite_engine_record(atrest::AtRest& store, const Czyx& at, std::string_view title,
                                   std::string_view kind, std::string_view body);

}  // namespace sorvaline::docs
