// The model's stored document. Reading is defensive: every member that is
// missing or of the wrong type takes its default and the others still count.
#include <exception>

#include <nlohmann/json.hpp>

#include "sorvaline/spam/model.h"

namespace sorvaline::spam {

namespace {

using nlohmann::json;

// A non-negative JSON integer, keeping its low 32 bits.
std::optional<std::uint32_t> count_of(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::uint32_t count_or(const json& obj, const char* key, std::uint32_t fallback) {
  const auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  return count_of(*it).value_or(fallback);
}

std::vector<std::string> strings_of(const json& obj, const char* key) {
  std::vector<std::string> out;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

Model model_from_json(std::string_view body) {
  Model m;
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return m;
  m.min = count_or(doc, "min", kDefaultMin);
  if (const auto t = doc.find("tokens"); t != doc.end() && t->is_object()) {
    for (const auto& [token, v] : t->items()) {
      Counts c;
      if (v.is_array()) {
        if (v.size() > 0) c.spam = count_of(v[0]).value_or(0);
        if (v.size() > 1) c.good = count_of(v[1]).value_or(0);
      }
      m.tokens.emplace(token, c);
    }
  }
  if (const auto t = doc.find("trained"); t != doc.end() && t->is_object()) {
    m.trained.spam = count_or(*t, "spam", 0);
    m.trained.good = count_or(*t, "good", 0);
  }
  m.seen = strings_of(doc, "seen");
  m.junk_senders = strings_of(doc, "junk_senders");
  return m;
}

core::Result<std::string> model_to_json(const Model& m) {
  try {
    json tokens = json::object();
    for (const auto& [token, c] : m.tokens) tokens[token] = json::array({c.spam, c.good});
    json doc = json::object();
    doc["junk_senders"] = m.junk_senders;
    doc["min"] = m.min;
    doc["seen"] = m.seen;
    doc["tokens"] = std::move(tokens);
    doc["trained"] = json{{"good", m.trained.good}, {"spam", m.trained.spam}};
    // Texts that are not valid UTF-8 (a sender address from a broken header)
    // are written with U+FFFD rather than making the whole model unsaveable.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return core::fail(std::string("encode model: ") + e.what());
  }
}

}  // namespace sorvaline::spam
