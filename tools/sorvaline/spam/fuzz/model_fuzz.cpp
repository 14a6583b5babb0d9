// The stored model document as it might come back damaged from the store.
// Reading never fails, it agrees with a plain tree-based reading of the same
// rules, and what it reads encodes to a stable document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sorvaline/spam/model.h"

using namespace sorvaline::spam;
using nlohmann::json;

namespace {

// Larger numbers wrap modulo 2^32 instead of saturating: 4294967297 reads as 1. Negative numbers,
// fractions and other types give nothing, and the caller picks the default.
std::optional<std::uint32_t> count_of(const json& v) {
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::vector<std::string> strings_of(const json& doc, const char* key) {
  std::vector<std::string> out;
  const auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it)
    if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

Model reference(std::string_view body) {
  Model m;
  // With exceptions off, a syntax error yields a discarded value, which is not an object, so
  // broken input ends as the default Model.
  const json doc = json::parse(body, nullptr, false);
  if (!doc.is_object()) return m;
  if (auto it = doc.find("min"); it != doc.end()) m.min = count_of(*it).value_or(kDefaultMin);
  if (auto t = doc.find("tokens"); t != doc.end() && t->is_object())
    for (const auto& [token, v] : t->items()) {
      Counts c;
      // The size is checked first because indexing a const array past its end is undefined. [5]
      // gives spam 5 and good 0; a value that is no array still enters the token with zero counts.
      if (v.is_array() && v.size() > 0) c.spam = count_of(v[0]).value_or(0);
      if (v.is_array() && v.size() > 1) c.good = count_of(v[1]).value_or(0);
      m.tokens.emplace(token, c);
    }
  if (auto t = doc.find("trained"); t != doc.end() && t->is_object()) {
    if (auto s = t->find("spam"); s != t->end()) m.trained.spam = count_of(*s).value_or(0);
    if (auto g = t->find("good"); g != t->end()) m.trained.good = count_of(*g).value_or(0);
  }
  m.seen = strings_of(doc, "seen");
  m.junk_senders = strings_of(doc, "junk_senders");
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const Model m = model_from_json(body);
  if (!(m == reference(body))) __builtin_trap();
  const auto once = model_to_json(m);
  if (!once.ok()) __builtin_trap();
  // Compares encoded documents: whatever the first reading dropped or defaulted, a second round
  // trip must reproduce the same bytes.
  const auto twice = model_to_json(model_from_json(*once));
  if (!twice.ok() || *twice != *once) __builtin_trap();
  return 0;
}
