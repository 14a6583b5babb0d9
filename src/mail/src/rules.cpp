/*
 * Keeps the ordered list of filing rules as one document and checks the form that edits it. A
 * change reads the whole list, alters it in memory and writes it back through write_rules, which
 * puts a common prefix on a failed write. Callers pass a form through rule_from_form first, since
 * save_rule checks nothing itself.
 */
#include "mail/rules.h"

#include <algorithm>

#include "base/utf8.h"
#include "gateway/readers.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {
namespace {

using gateway::form_field;
core::Status write_rules(atrest::AtRest& store, const std::vector<Rule>& list) {
  auto st = sorvaline::docs::rewrite_page(store, kRulesDoc.at, kRulesDoc.title, kRulesDoc.kind, rules_json(list));
  if (!st) return core::fail("could not save the rules: " + st.error());
  return core::ok();
}


std::string trimmed(const Form& form, const char* key) {
  return std::string(base::trim_unicode(form_field(form, key)));
}

}  // namespace

// Replacing in place keeps the rule's position in the list; an unknown id is appended at the end.
core::Status save_rule(atrest::AtRest& store, const Rule& rule) {
  auto list = rules(store);
  auto it = std::find_if(list.begin(), list.end(), [&](const Rule& r) { return r.id == rule.id; });
  if (it != list.end()) *it = rule;
  else list.push_back(rule);
  return write_rules(store, list);
}

// An id that matches nothing is not an error: the same list is written back.
core::Status delete_rule(atrest::AtRest& store, std::string_view id) {
  auto list = rules(store);
  std::erase_if(list, [&](const Rule& r) { return r.id == id; });
  return write_rules(store, list);
}

core::Status move_rule(atrest::AtRest& store, std::string_view id, std::string_view dir) {
  auto list = rules(store);
  auto it = std::find_if(list.begin(), list.end(), [&](const Rule& r) { return r.id == id; });
  if (it == list.end()) return core::fail("that rule no longer exists");
  // Moving the first rule up, the last one down, or giving another direction leaves the order
  // alone and still succeeds.
  if (dir == "up" && it != list.begin()) std::iter_swap(it, it - 1);
  else if (dir == "down" && it + 1 != list.end()) std::iter_swap(it, it + 1);
  return write_rules(store, list);
}

core::Result<Rule> rule_from_form(const Form& form, const std::vector<Rule>& existing) {
  Rule r;
  r.id = trimmed(form, "id");
  // A stale id is refused before the other fields are looked at, so a rule deleted meanwhile is
  // not brought back under its old id.
  if (!r.id.empty()) {
    bool known = std::any_of(existing.begin(), existing.end(), [&](const Rule& e) { return e.id == r.id; });
    if (!known) return core::fail("that rule no longer exists \xE2\x80\x94 save it as a new one");
  } else {
    auto id = new_record_id();
    if (!id) return id.take_error();
    r.id = *id;
  }
  r.field = sorvaline::text::ascii_lower(trimmed(form, "field"));
  if (r.field != "from" && r.field != "subject" && r.field != "to") return core::fail("choose from, subject or to");
  r.mode = sorvaline::text::ascii_lower(trimmed(form, "mode"));
  if (r.mode != "contains" && r.mode != "equals") return core::fail("choose contains or equals");
  r.pattern = trimmed(form, "pattern");
  if (r.pattern.empty()) return core::fail("a rule needs something to match");
  // The limit counts characters, not bytes, so 120 two-byte letters (240 bytes) still fit.
  if (sorvaline::text::char_count(r.pattern) > 120) return core::fail("the match text is longer than 120 characters");
  r.folder = trimmed(form, "folder");
  if (r.folder.empty()) return core::fail("a rule needs a folder to file into");
  if (sorvaline::text::char_count(r.folder) > 60) return core::fail("folder name is longer than 60 characters");
  // An unticked checkbox is not sent by a browser, so the key's presence decides and its value is
  // ignored.
  r.enabled = form.count("enabled") > 0;
  return r;
}

}  // namespace mail
