#include "sorvaline/engine_docs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/util.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace sorvaline::sync {
namespace {

using nlohmann::json;

std::string string_or(const json& obj, const char* key, std::string fallback = {}) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

// A non-negative JSON integer as an unsigned 64-bit value.
std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

std::optional<std::uint64_t> unsigned_at(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return unsigned_of(*it);
}

std::vector<std::string> sender_list(const json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    auto t = text::trim(e.get_ref<const std::string&>());
    if (t.empty()) continue;
    out.push_back(text::unicode_lower(t));
  }
  return out;
}

}  // namespace

std::vector<Rule> rules(const atrest::AtRest& store) {
  return rules_from(docs::read_json(store, kRulesAt));
}

std::vector<Rule> rules_from(const std::optional<nlohmann::json>& doc) {
  std::vector<Rule> out;
  if (!doc || !doc->is_object()) return out;
  auto it = doc->find("rules");
  if (it == doc->end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    Rule r;
    if (e.is_object()) {
      auto en = e.find("enabled");
      if (en != e.end() && en->is_boolean()) r.enabled = en->get<bool>();
      r.field = text::ascii_lower(string_or(e, "field"));
      r.mode = text::ascii_lower(string_or(e, "mode"));
      r.pattern = string_or(e, "pattern");
      r.folder = string_or(e, "folder");
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<std::string> rule_target(std::span<const Rule> rules, std::string_view from,
                                       std::string_view subject,
                                       std::span<const std::pair<std::string, std::string>> headers) {
  std::string_view to;
  for (const auto& [name, value] : headers) {
    if (name == "to") {
      to = value;
      break;
    }
  }
  for (const auto& r : rules) {
    if (!r.enabled) continue;
    auto pattern = text::trim(r.pattern);
    auto folder = text::trim(r.folder);
    if (pattern.empty() || folder.empty()) continue;
    std::string_view chosen = r.field == "to" ? to : r.field == "subject" ? subject : from;
    std::string hay = text::ascii_lower(chosen);
    std::string needle = text::ascii_lower(pattern);
    bool match = r.mode == "equals" ? std::string(text::trim(hay)) == needle
                                    : hay.find(needle) != std::string::npos;
    if (match) return std::string(folder);
  }
  return std::nullopt;
}

SpamSettings spam_settings(const atrest::AtRest& store) {
  return spam_settings_from(docs::read_json(store, kSpamSettingsAt));
}

SpamSettings spam_settings_from(const std::optional<nlohmann::json>& doc) {
  SpamSettings s;
  if (!doc || !doc->is_object()) return s;
  if (auto min = unsigned_at(*doc, "min")) s.min = static_cast<std::uint32_t>(*min);
  auto th = doc->find("threshold");
  if (th != doc->end() && th->is_number())
    s.threshold = std::clamp(th->get<double>(), 0.5, 1.0);
  s.blocked = sender_list(*doc, "blocked");
  s.allowed = sender_list(*doc, "allowed");
  return s;
}

core::Status save_spam_settings(atrest::AtRest& store, SpamSettings settings) {
  std::string body;
  try {
    json doc = json::object();
    doc["allowed"] = settings.allowed;
    doc["blocked"] = settings.blocked;
    doc["min"] = settings.min;
    doc["threshold"] = settings.threshold;
    body = doc.dump();
  } catch (const std::exception& e) {
    return core::fail(std::string("settings json: ") + e.what());
  }
  if (auto st = docs::check_rewritable(store, kSpamSettingsAt); !st)
    return st.context("save spam settings");
  tovucoords::TovuHeader h;
  h.title = "spam settings";
  h.doc_type = "mail-spam-settings";
  h.size_bytes = body.size();
  auto put = store.put_record(kSpamSettingsAt, h, atrest::view(body));
  if (!put) return core::fail("save spam settings: " + put.error().display());
  return core::ok();
}

std::optional<std::uint32_t> record_uid(const atrest::AtRest& store, const Czyx& at) {
  auto doc = docs::read_json(store, at);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto uid = unsigned_at(*doc, "uid");
  if (!uid) return std::nullopt;
  return static_cast<std::uint32_t>(*uid);
}

std::string coord_str(const Czyx& at) { return docs::coord_str(at); }

core::Result<Czyx> parse_coord(std::string_view text) { return core::parse_coord(text); }

std::optional<Account> lookup_account(const atrest::AtRest& store, std::string_view wanted) {
  return account_from(docs::read_json(store, kAccountsAt), wanted);
}

std::optional<Account> account_from(const std::optional<nlohmann::json>& doc,
                                    std::string_view wanted) {
  if (!doc || !doc->is_object()) return std::nullopt;
  auto list = doc->find("accounts");
  if (list == doc->end() || !list->is_array()) return std::nullopt;
  for (const auto& e : *list) {
    if (!e.is_object()) {
      // An element that is not an object has neither id nor name; it can
      // only match an empty wanted text.
      if (!wanted.empty()) continue;
      return Account{};
    }
    bool hit = string_or(e, "id") == wanted || text::ascii_iequals(string_or(e, "name"), wanted);
    if (!hit) continue;
    Account a;
    a.id = string_or(e, "id");
    a.name = string_or(e, "name");
    a.host = string_or(e, "host");
    if (auto it = e.find("port"); it != e.end()) {
      if (auto p = unsigned_of(*it))
        a.port = static_cast<std::uint16_t>(std::clamp<std::uint64_t>(*p, 1, 65535));
    }
    a.user = string_or(e, "user");
    a.pass = string_or(e, "pass");
    if (auto auth = string_or(e, "auth"); !auth.empty()) a.auth = auth;
    a.token = string_or(e, "token");
    return a;
  }
  return std::nullopt;
}

}  // namespace sorvaline::sync
