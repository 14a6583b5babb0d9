// Tolerant readers of one member of a JSON object, shared by the record
// readers of this folder: a missing key or a value of another type gives
// the fallback, never a throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sorvaline::docs::detail {

using nlohmann::json;

// The string under `key` of an object; `fallback` otherwise (also when `j`
// is no object).
inline std::string text_at(const json& j, const char* key, std::string fallback = {}) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

inline bool bool_at(const json& j, const char* key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// A non-negative JSON integer as an unsigned 64-bit value.
inline std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

inline std::optional<std::uint64_t> unsigned_at(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  return unsigned_of(*it);
}

}  // namespace sorvaline::docs::detail
