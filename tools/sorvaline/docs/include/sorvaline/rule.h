// One filing rule, an element of the rules document 70.0.0.3: the desktop
// program keeps and edits the rules, the sync files fetched mail by them.
//
// The writer puts every key (a key-sorted object); the reader takes a
// default for a missing or wrongly typed key and never fails.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atrest/atrest.h"

namespace sorvaline::docs {

struct Rule {
  std::string id;       // names the rule in the desktop program's forms; the sync never looks at it
  std::string field;    // ASCII lower-cased when read
  std::string mode;     // ASCII lower-cased when read
  std::string pattern;  // as stored
  std::string folder;   // as stored
  bool enabled = true;

  Rule() = default;
  Rule(std::string id, std::string field, std::string mode, std::string pattern, std::string folder, bool enabled)
      : id(std::move(id)), field(std::move(field)), mode(std::move(mode)), pattern(std::move(pattern)),
        folder(std::move(folder)), enabled(enabled) {}
  // A rule as the matcher sees it, with no id.
  Rule(std::string field, std::string mode, std::string pattern, std::string folder, bool enabled)
      : Rule({}, std::move(field), std::move(mode), std::move(pattern), std::move(folder), enabled) {}
  bool operator==(const Rule&) const = default;
};

nlohmann::json rule_json(const Rule& r);
// Every element gives a rule (one that is no object: empty texts, enabled).
Rule rule_from_json(const nlohmann::json& j);

// The document body {"rules":[...]}, compact, rules in list order.
std::string rules_json(const std::vector<Rule>& rules);

// The rules of 70.0.0.3 in document order; empty when absent or unreadable.
std::vector<Rule> rules_from(const std::optional<nlohmann::json>& doc);
std::vector<Rule> rules(const atrest::AtRest& store);

}  // namespace sorvaline::docs
