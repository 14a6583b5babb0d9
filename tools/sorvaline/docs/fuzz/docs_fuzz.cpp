// Document bodies come back from the store as whatever bytes were written
// (older programs, damage, another key): the readers and the text helpers
// the command line prints them with must take any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "sorvaline/engine_docs.h"
#include "sorvaline/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  namespace t = sorvaline::text;
  t::lossy_utf8(bytes);
  t::debug_quote(bytes);
  t::trim(bytes);
  t::char_prefix(bytes, 60);
  t::unicode_lower(bytes);

  auto j = nlohmann::json::parse(bytes, nullptr, false);
  std::optional<nlohmann::json> doc;
  if (!j.is_discarded()) doc = std::move(j);
  auto rules = sorvaline::sync::rules_from(doc);
  std::vector<std::pair<std::string, std::string>> headers = {{"to", bytes}};
  sorvaline::sync::rule_target(rules, bytes, bytes, headers);
  auto s = sorvaline::sync::spam_settings_from(doc);
  if (s.threshold < 0.5 || s.threshold > 1.0) __builtin_trap();
  sorvaline::sync::account_from(doc, bytes.substr(0, 8));
  return 0;
}
