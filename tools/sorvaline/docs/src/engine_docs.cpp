/*
 * Chooses the folder a message is filed in by the user's rules, and loads and saves the spam
 * settings document. rule_target works only on its arguments, while the settings functions go
 * through the store and the shared record helpers. The account lookups and coordinate functions
 * forward to docs and core, so callers in the sync namespace get the same behaviour as the rest of
 * the program.
 */
#include "sorvaline/engine_docs.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/util.h"
#include "fields.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace sorvaline::sync {
namespace {

using nlohmann::json;

using docs::detail::unsigned_at;

std::vector<std::string> sender_list(const json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (!e.is_string()) continue;
    // Trimming comes before the empty test, so an entry of white space alone never reaches the
    // list. The entries are lower-cased for all of Unicode, not just ASCII.
    auto t = text::trim(e.get_ref<const std::string&>());
    if (t.empty()) continue;
    out.push_back(text::unicode_lower(t));
  }
  return out;
}

}  // namespace

std::optional<std::string> rule_target(std::span<const Rule> rules, std::string_view from,
                                       std::string_view subject,
                                       std::span<const std::pair<std::string, std::string>> headers) {
  std::string_view to;
  for (const auto& [name, value] : headers) {
    // The header name is compared as it stands, so the caller must pass names in lower case. Only
    // the first "to" header counts; without one the text stays empty and no pattern can match it.
    if (name == "to") {
      to = value;
      break;
    }
  }
  for (const auto& r : rules) {
    if (!r.enabled) continue;
    auto pattern = text::trim(r.pattern);
    auto folder = text::trim(r.folder);
    // An empty pattern would be found in every text, and an empty folder names no target, so such
    // rules are passed over.
    if (pattern.empty() || folder.empty()) continue;
    // A field other than "to" or "subject", the empty one included, means the sender.
    std::string_view chosen = r.field == "to" ? to : r.field == "subject" ? subject : from;
    std::string hay = text::ascii_lower(chosen);
    std::string needle = text::ascii_lower(pattern);
    // Any mode but "equals" is a substring search: the pattern "Invoice" matches the subject "Your
    // INVOICE 12", but under "equals" only "invoice" in any ASCII case with white space around it.
    // The first matching rule decides.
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
    // This form of dump throws on text that is not valid UTF-8; the catch turns that into a failed
    // status before the store is touched.
    body = doc.dump();
  } catch (const std::exception& e) {
    return core::fail(std::string("settings json: ") + e.what());
  }
  // Existing content that cannot be read or parsed stops the save here, ahead of the write that
  // would replace it.
  if (auto st = docs::check_rewritable(store, kSpamSettingsAt); !st)
    return st.context("save spam settings");
  tovucoords::TovuHeader h;
  h.title = kSpamSettingsDoc.title;
  h.doc_type = kSpamSettingsDoc.kind;
  h.size_bytes = body.size();
  auto put = store.put_record(kSpamSettingsAt, h, atrest::view(body));
  if (!put) return core::fail("save spam settings: " + put.error().display());
  return core::ok();
}

std::string coord_str(const Czyx& at) { return docs::coord_str(at); }

core::Result<Czyx> parse_coord(std::string_view text) { return core::parse_coord(text); }

std::optional<Account> lookup_account(const atrest::AtRest& store, std::string_view wanted) {
  return account_from(docs::read_json(store, kAccountsAt), wanted);
}

std::optional<Account> account_from(const std::optional<nlohmann::json>& doc,
                                    std::string_view wanted) {
  return docs::find_account(doc, wanted);
}

}  // namespace sorvaline::sync
