/*
 * Remembers, per key, how, where and when an unsubscribe was made, all in one JSON document.
 * record_unsub reads the whole map through unsub_states, sets one entry and writes everything
 * back, so fields the reader does not know are lost on the next write.
 */
#include "mail/unsub.h"

#include "sorvaline/records.h"

namespace mail {

std::map<std::string, UnsubState> unsub_states(const atrest::AtRest& store) {
  std::map<std::string, UnsubState> out;
  auto doc = sorvaline::docs::read_json(store, kUnsubDoc.at);
  if (!doc || !doc->is_object()) return out;
  auto items = doc->find("items");
  if (items == doc->end() || !items->is_object()) return out;
  for (const auto& [key, v] : items->items()) {
    UnsubState s;
    if (v.is_object()) {
      if (auto m = v.find("method"); m != v.end() && m->is_string()) s.method = m->get<std::string>();
      if (auto t = v.find("to"); t != v.end() && t->is_string()) s.to = t->get<std::string>();
      if (auto a = v.find("at"); a != v.end() && a->is_number_unsigned()) s.at = a->get<std::uint64_t>();
    }
    // A malformed entry still gets a state with default fields, so its key counts as present.
    out[key] = std::move(s);
  }
  return out;
}

core::Status record_unsub(atrest::AtRest& store, const std::string& key, const std::string& method,
                          const std::string& to) {
  auto states = unsub_states(store);
  // A repeated key replaces the earlier method, target and time.
  states[key] = UnsubState{method, to, sorvaline::docs::now_secs()};
  json items = json::object();
  for (const auto& [k, s] : states) {
    json e = json::object();
    e["at"] = s.at;
    e["method"] = s.method;
    e["to"] = s.to;
    items[k] = std::move(e);
  }
  json doc = json::object();
  doc["items"] = std::move(items);
  return sorvaline::docs::rewrite_page(store, kUnsubDoc.at, kUnsubDoc.title, kUnsubDoc.kind, compact(doc));
}

}  // namespace mail
