// The mail panel of the search page.
#include <algorithm>
#include <map>

#include "mail/accounts.h"
#include "mail/folders.h"
#include "mail/pages.h"
#include "mail/text.h"
#include "page_util.h"
#include "shell/locked.h"
#include "sorvaline/text.h"

namespace mail {
namespace {

using pages::esc;
constexpr std::size_t kMaxHits = 100;

bool matches(const MsgRow& m, std::string_view q) {
  for (const std::string* field : {&m.from, &m.to, &m.subject, &m.text})
    if (sorvaline::text::unicode_lower(*field).find(q) != std::string::npos) return true;
  return false;
}

std::string hit_item(const SearchHit& h, const std::map<std::uint8_t, std::string>& owner,
                     const std::map<std::string, std::string>& names) {
  const auto& c = h.row.coord;
  std::string suffix;
  if (auto it = owner.find(h.z); it != owner.end() && !it->second.empty()) {
    auto n = names.find(it->second);
    suffix = " \xC2\xB7 " + esc(n != names.end() ? n->second : it->second);
  }
  const std::string subject = pages::blank(h.row.subject) ? "(no subject)" : esc(h.row.subject);
  return "<li class=\"rrow\"><a href=\"/mail?folder=" + std::to_string(h.z) + "&msg=" + std::to_string(c.c) + "." +
         std::to_string(c.z) + "." + std::to_string(c.y) + "." + std::to_string(c.x) + "\"><span class=\"f\">" +
         esc(h.folder) + suffix + " \xC2\xB7 " + esc(short_date(h.row.date)) + "</span><br><span class=\"s\"><b>" +
         esc(h.row.from) + "</b> \xE2\x80\x94 " + subject + "</span></a></li>";
}

// Newest date first (uids count per folder, so they cannot order mail
// across folders); a date that does not read sorts last; among equal
// dates the larger uid, the earlier folder, then the listing's order.
bool better(const SearchHit& a, const SearchHit& b) {
  if (a.when != b.when) return a.when > b.when;
  if (a.row.uid != b.row.uid) return a.row.uid > b.row.uid;
  if (a.z != b.z) return a.z < b.z;
  return newest_first(a.row, b.row);
}

// The best kMaxHits seen so far, as a heap with the worst on top: each
// message is parsed once and let go unless it is one of them.
struct BestHits {
  std::vector<SearchHit> hits;

  void offer(SearchHit hit) {
    if (!hit.when) hit.when = date_secs(hit.row.date);
    if (hits.size() == kMaxHits && !better(hit, hits.front())) return;
    // A hit shows none of the long values.
    hit.row.html.clear();
    hit.row.text.clear();
    hit.row.headers.clear();
    hits.push_back(std::move(hit));
    std::push_heap(hits.begin(), hits.end(), better);
    if (hits.size() > kMaxHits) {
      std::pop_heap(hits.begin(), hits.end(), better);
      hits.pop_back();
    }
  }
};

// The hits of folder z, read in one ordered pass over its plane; an image
// read that fails part way reads the folder message by message instead.
BestHits folder_hits(const atrest::AtRest& store, std::uint8_t z, const std::string& name, std::string_view query) {
  BestHits best;
  auto take = [&](MsgRow m) {
    if (matches(m, query)) best.offer({z, name, std::move(m), std::nullopt});
  };
  auto st = store.scan([z](const Czyx& at) { return at.c == 70 && at.z == z; },
                       [&](const Czyx& at, atrest::StoreResult<atrest::Record> rec) {
                         if (!rec.ok()) {
                           take(damaged_row(at, rec.failure()));  // as a read of the folder lists it
                           return true;
                         }
                         // The HTML body is skipped, not parsed: only the
                         // text is searched.
                         std::string_view body(reinterpret_cast<const char*>(rec->body.data()), rec->body.size());
                         if (auto m = listed_row(at, body, true)) take(std::move(*m));
                         return true;
                       });
  if (st.ok()) return best;
  best.hits.clear();
  for (auto& m : messages(store, z)) take(std::move(m));
  return best;
}

// The count line says what was kept: every hit, or the newest 100.
std::string hit_count(std::size_t n) {
  if (n == 1) return "1 message matches.";
  if (n < kMaxHits) return std::to_string(n) + " messages match, newest first.";
  return "the " + std::to_string(n) + " newest matching messages, newest first.";
}

}  // namespace

std::vector<SearchHit> search_messages(const atrest::AtRest& store, std::string_view query) {
  std::map<std::uint8_t, std::string> names;
  for (const auto& r : folders(store).value_or({})) names[r.index] = r.name;
  BestHits best;
  for (const auto& [z, name] : names) {
    if (z == 0) continue;
    for (auto& hit : folder_hits(store, z, name, query).hits) best.offer(std::move(hit));
  }
  std::sort(best.hits.begin(), best.hits.end(), better);
  return std::move(best.hits);
}

std::string mail_search_panel(shell::App& app, std::string_view text) {
  const std::string trimmed(base::trim_unicode(text));
  const bool searched = trimmed.size() >= 2;
  std::vector<SearchHit> hits;
  std::map<std::uint8_t, std::string> owner;
  std::map<std::string, std::string> names;
  std::optional<std::string> damage;  // the folder table's, when it cannot be read
  {
    auto store = shell::lock_sound(app.store);
    auto listed = folders(*store);
    if (!listed) damage = listed.error();
    else if (searched) hits = search_messages(*store, sorvaline::text::unicode_lower(trimmed));
    for (const auto& r : listed.value_or({})) owner[r.index] = r.account;
    for (const auto& a : accounts(*store)) names[a.id] = a.name;
  }
  std::string h = "<div class=\"panel results\"><h2>mail</h2><ul>";
  if (damage) {
    h += "<li class=\"hint\">" + pages::esc(*damage) + "</li>";
  } else if (!searched) {
    h += "<li class=\"hint\">type at least two characters to search mail.</li>";
  } else if (hits.empty()) {
    h += "<li class=\"hint\">nothing in mail matches.</li>";
  } else {
    for (const auto& hit : hits) h += hit_item(hit, owner, names);
    h += "<li class=\"hint\">" + hit_count(hits.size()) + "</li>";
  }
  return h + "</ul></div>";
}

}  // namespace mail
