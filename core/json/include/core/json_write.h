// Compact JSON text written without copying large strings into a
// nlohmann::json first: exactly what nlohmann's compact dump writes (UTF-8
// kept as is, invalid bytes replaced as its replace handler does), but a
// valid string is escaped in runs instead of one code point at a time.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace core {

// Appends `s` as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view s);

// The compact dump of `object` (sorted keys) with `extra` string members
// added at their places in key order. A key in both is written once, from
// `extra`. Anything but an object in `object` is taken as an empty one.
std::string dump_object_with(const nlohmann::json& object,
                             std::span<const std::pair<std::string_view, std::string_view>> extra);
// The same written over `out`, whose memory is kept: a caller writing one
// large text after another writes each into memory the last one warmed.
void dump_object_into(std::string& out, const nlohmann::json& object,
                      std::span<const std::pair<std::string_view, std::string_view>> extra);

}  // namespace core
