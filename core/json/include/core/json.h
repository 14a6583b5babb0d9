// JSON parsing as a result instead of an exception. Thread-safe.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace core {

// One JSON value; white space may follow it, nothing else. The error is
// the reader's own description.
Result<nlohmann::json> parse_json(std::string_view text);

// The same, refusing any object that holds a key twice: the error is
// "duplicate field `{key}`" for the first such key (records read with it
// must not quietly take one of two values).
Result<nlohmann::json> parse_json_strict(std::string_view text);

// An unsigned integer member, for fields whose value must be a
// non-negative integer that fits 64 bits (never a fraction or a sign).
bool is_u64(const nlohmann::json& v);

// The compact text of `j`. Invalid UTF-8 in a string is replaced (U+FFFD)
// rather than thrown on: outside text must never stop an answer or a write.
std::string compact_json(const nlohmann::json& j);
// The same, indented by two spaces, for files a person may read.
std::string pretty_json(const nlohmann::json& j);

}  // namespace core
