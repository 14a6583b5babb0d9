/*
 * Converts filing rules to JSON and back, one at a time or as the whole rules document. The list
 * order is kept in both directions, and it matters because the first matching rule decides where a
 * message goes.
 */
#include "sorvaline/rule.h"

#include "fields.h"
#include "sorvaline/mail_keys.h"
#include "sorvaline/mail_plane.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace sorvaline::docs {
namespace {

using detail::json;
using detail::text_at;
namespace key = rule_key;

}  // namespace

json rule_json(const Rule& r) {
  json j = json::object();
  j[key::kEnabled] = r.enabled;
  j[key::kField] = r.field;
  j[key::kFolder] = r.folder;
  j[key::kId] = r.id;
  j[key::kMode] = r.mode;
  j[key::kPattern] = r.pattern;
  return j;
}

Rule rule_from_json(const json& j) {
  Rule r;
  r.id = text_at(j, key::kId);
  // A rule without a readable switch counts as enabled; only a stored false turns it off.
  r.enabled = detail::bool_at(j, key::kEnabled, true);
  // Field and mode are folded because matching compares them with lower-case words: a stored
  // "Subject" would otherwise be taken for the sender field. The pattern keeps its case for
  // display and is folded when matched.
  r.field = text::ascii_lower(text_at(j, key::kField));
  r.mode = text::ascii_lower(text_at(j, key::kMode));
  r.pattern = text_at(j, key::kPattern);
  r.folder = text_at(j, key::kFolder);
  return r;
}

std::string rules_json(const std::vector<Rule>& rules) {
  json arr = json::array();
  for (const auto& r : rules) arr.push_back(rule_json(r));
  json doc = json::object();
  doc[doc_key::kRules] = std::move(arr);
  // compact replaces invalid UTF-8, so a bad byte in a pattern does not make this throw.
  return compact(doc);
}

std::vector<Rule> rules_from(const std::optional<json>& doc) {
  std::vector<Rule> out;
  if (!doc || !doc->is_object()) return out;
  auto it = doc->find(doc_key::kRules);
  if (it == doc->end() || !it->is_array()) return out;
  for (const auto& e : *it) out.push_back(rule_from_json(e));
  return out;
}

std::vector<Rule> rules(const atrest::AtRest& store) { return rules_from(read_json(store, sync::kRulesAt)); }

}  // namespace sorvaline::docs
