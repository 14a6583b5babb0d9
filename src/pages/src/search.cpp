/*
 * Builds the search page from two sources: the listings in this app's own store and those each
 * configured relay returns. render_search drives the work: it gathers own hits first, appends the
 * relays' hits, passes the whole list through select_hits to drop repeats, sort and filter, and
 * has hit_html draw what is left. The gathering order matters, because the first hit of a repeated
 * page is the one kept, so an own listing wins over a relay's copy and keeps its link. A Hit holds
 * raw text; escaping happens only when HTML is written.
 */
#include "pages/search.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "core/json.h"
#include "core/unicode_lower.h"
#include "core/util.h"
#include "gateway/frame.h"
#include "messaging/send.h"
#include "pages/state.h"
#include "shell/log.h"
#include "transport/relay_client.h"
#include "tovucoords/header.h"

namespace pages {
namespace {

using shell::log_line;
using core::html_escape;
using nlohmann::json;

// A missing key and a value that is not a string both give an empty string, so a malformed listing
// still becomes a Hit instead of throwing.
std::string text_of(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything other than "title" or "host" falls through to the summary, an unknown field included.
// The reference points into the hit and must not outlive it.
const std::string& field_text(const Hit& h, const std::string& field) {
  if (field == "title") return h.title;
  if (field == "host") return h.host;
  return h.summary;
}

constexpr const char* kRateScript =
    "<script>async function rate(sha,n){var b=new URLSearchParams();b.set('sha256',sha);b.set('stars',n);"
    "var r=await fetch('/rate',{method:'POST',body:b});if(r.ok){location.reload();}else{var t=await r.text();"
    "alert(t);}}</script>";

// The rules of the result list over the shared frame.
constexpr const char* kSearchCss =
    "<style>.searchrow{display:flex;flex-wrap:wrap;gap:8px}.searchrow input{flex:1 1 12rem;width:auto;min-width:0}"
    ".results ul{list-style:none;padding:0}.item{padding:8px 0;border-bottom:1px solid var(--line)}"
    ".by{color:var(--dim);font-size:.85rem}.sum{color:var(--ink)}.rrow{margin-top:4px}"
    ".hint{color:var(--faint);font-size:.85rem}.star{color:var(--acc);text-decoration:none}"
    ".starshow{color:var(--acc)}</style>";

// The field is only compared with the three fixed values and never written out, so it needs no
// escaping here.
std::string options_html(const std::string& field) {
  const std::pair<const char*, const char*> opts[] = {{"host", "host"}, {"title", "title"}, {"summary", "summaries"}};
  std::string o;
  for (const auto& [value, label] : opts) {
    o += std::string("<option value=\"") + value + "\"" + (field == value ? " selected" : "") + ">" + label +
         "</option>";
  }
  return o;
}

// The store stays locked for the whole scan and is released on return, before render_search starts
// its relay calls. A record that cannot be fetched or does not hold a JSON object is skipped, so
// one bad listing does not spoil the search.
std::vector<Hit> own_hits(shell::App& app) {
  std::vector<Hit> hits;
  auto store = shell::lock_sound(app.store);
  for (const auto& at : store->scan_by_record_flag(tovucoords::kFlagListing)) {
    auto rec = store->get_record(at);
    if (!rec) continue;
    auto j = core::parse_json(std::string_view(reinterpret_cast<const char*>(rec->second.data()), rec->second.size()));
    if (!j.ok() || !j->is_object()) continue;
    hits.push_back(read_hit(*j, true));
  }
  return hits;
}

}  // namespace

// The caller decides `own`; it is not read from the JSON, so a relay's listing cannot present
// itself as a local page.
Hit read_hit(const json& j, bool own) {
  Hit h;
  h.own = own;
  h.coord = text_of(j, "coord");
  h.host = text_of(j, "host");
  h.title = text_of(j, "title");
  h.summary = text_of(j, "summary");
  h.sha256 = text_of(j, "sha256");
  if (auto it = j.find("ts"); it != j.end() && core::is_u64(*it)) h.ts = it->get<std::uint64_t>();
  if (auto r = j.find("rating"); r != j.end() && r->is_object()) {
    if (auto a = r->find("avg"); a != r->end() && a->is_number()) h.avg = a->get<double>();
    // Only a usable count marks the hit as rated. An average that arrives without one is stored,
    // but hit_html still shows "not rated yet".
    if (auto c = r->find("count"); c != r->end() && core::is_u64(*c)) {
      h.count = c->get<std::uint64_t>();
      h.rated = true;
    }
  }
  return h;
}

std::vector<Hit> select_hits(std::vector<Hit> hits, const std::string& field, const std::string& q) {
  std::vector<Hit> kept;
  std::set<std::string> seen;
  for (Hit& h : hits) {
    std::string key = h.sha256.empty() ? h.coord + "|" + h.host : h.sha256;
    if (seen.insert(std::move(key)).second) kept.push_back(std::move(h));
  }
  // Newest first. The sort is stable, so hits with equal times keep their incoming order, own
  // listings before those of relays.
  std::stable_sort(kept.begin(), kept.end(), [](const Hit& a, const Hit& b) { return a.ts > b.ts; });
  if (q.empty()) return kept;
  // Query and text are both lowered, so "GARDEN" finds "garden". Relay hits pass through this
  // filter as well, whatever matching the relay did itself.
  const std::string needle = core::unicode_lower(q);
  std::vector<Hit> shown;
  for (Hit& h : kept) {
    if (core::unicode_lower(field_text(h, field)).find(needle) != std::string::npos) shown.push_back(std::move(h));
  }
  return shown;
}

// Everything but ASCII letters and digits becomes \xNN: a single quote turns into \x27 and can end
// neither the script string nor the attribute around it. The loop variable is unsigned because a
// negative char would print as eight hex digits instead of two.
std::string js_string_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// Only an own page gets a link, since /page is asked for a coordinate alone and another host's
// coordinate means nothing here. dot_class goes in unescaped, so callers must pass a fixed class
// name.
std::string hit_html(const Hit& h, const std::string& dot_class) {
  std::string li = "<li class=\"item\">";
  if (h.own) {
    li += "<a href=\"/page?coord=" + core::pct_encode(h.coord) + "\">" + html_escape(h.title) + "</a>";
  } else {
    li += "<strong>" + html_escape(h.title) + "</strong>";
  }
  li += " <span class=\"by\"><span class=\"dot " + dot_class + "\"></span>by " + html_escape(h.host) +
        "</span><br><span class=\"sum\">" + html_escape(h.summary) + "</span> <code>" + html_escape(h.coord) +
        "</code> <span class=\"stars\">";
  // The rating shown is the relay's; a page nobody rated says so instead of
  // looking rated. The five links are the controls that rate it, drawn as
  // empty stars so they never read as a score.
  if (h.rated && h.count > 0) {
    char avg[32];
    std::snprintf(avg, sizeof avg, "%.1f", h.avg);
    li += std::string("<span class=\"starshow\">") + avg + " \xE2\x98\x85 (" + std::to_string(h.count) + ")</span> ";
  } else {
    li += "<span class=\"starshow\">not rated yet</span> ";
  }
  // HTML escaping would not do here: the browser decodes entities in an onclick attribute before
  // it runs the script, which would bring a quote back.
  const std::string sha = js_string_escape(h.sha256);
  for (int n = 1; n <= 5; ++n) {
    const std::string label = "rate " + std::to_string(n) + " of 5";
    li += "<a class=\"star\" href=\"#\" title=\"" + label + "\" aria-label=\"" + label + "\" onclick=\"rate('" + sha +
          "'," + std::to_string(n) + ");return false;\">\xE2\x98\x86</a>";
  }
  li += "</span></li>";
  return li;
}

std::string render_search(shell::App& app, const std::string& field, const std::string& q) {
  std::string p = gateway::groups_head(app, "search");
  p += kSearchCss;
  p += "<p class=\"hint\">One box searches both: every mail folder of every account (sender address, recipient, "
       "subject, body \xE2\x80\x94 from the sealed store) and the pages their publishers listed. The field picker "
       "narrows only the page search.</p>";
  p += "<form method=\"get\" action=\"/search\" class=\"panel\"><div class=\"searchrow\"><select name=\"field\" "
       "aria-label=\"search pages by\">" +
       options_html(field) + "</select><input name=\"q\" aria-label=\"search text\" value=\"" + html_escape(q) +
       "\" placeholder=\"search mail and pages\" autofocus><button type=\"submit\">search</button></div></form>";
  if (State* s = find(app)) p += s->mail_search_panel(app, q);
  p += "<div class=\"panel results\"><h2>pages</h2><ul>";

  std::vector<Hit> hits = own_hits(app);
  std::size_t listed = 0, failed = 0;
  for (const std::string& relay : app.relays) {
    // A relay that fails is logged and counted, and the others are still asked. The calls run one
    // after another, so a slow relay delays the whole page.
    auto found = transport::search_listings(relay, field, q);
    if (!found.ok()) {
      log_line("search: " + relay + ": " + found.error());
      ++failed;
      continue;
    }
    // Counted before repeats are dropped and the filter runs, so this figure can exceed the number
    // of pages shown as matched.
    listed += found->size();
    for (const json& j : *found) hits.push_back(read_hit(j, false));
  }
  std::vector<Hit> shown = select_hits(std::move(hits), field, q);
  const std::optional<std::string> reach = messaging::home_relay(app);
  for (const Hit& h : shown) {
    // The unknown dot stays when there is no home relay or the presence call fails; a failed call
    // is not taken to mean offline.
    std::string dot = "dotunk";
    if (reach) {
      auto online = transport::presence(*reach, h.host);
      if (online.ok()) dot = *online ? "doton" : "dotoff";
    }
    p += hit_html(h, dot);
  }
  if (shown.empty()) p += "<li class=\"hint\">nothing listed matches.</li>";
  const std::string scope =
      app.relays.empty()
          ? std::string("this app's own listed pages only \xE2\x80\x94 no relay configured, so other hosts cannot be "
                        "searched")
          : "this app's pages + the relay index (" + core::count_of(listed, "listing", "listings") + " from " +
                core::count_of(app.relays.size(), "relay", "relays") + "; " + std::to_string(failed) +
                " could not be asked)";
  // Every match is listed on this page; there is nothing further to load.
  p += "</ul><p class=\"hint\">" + core::count_of(shown.size(), "listed page", "listed pages") + " matched \xE2\x80\x94 " +
       scope + ".</p></div></div>";
  p += kRateScript;
  p += "</body>";
  return p;
}

}  // namespace pages
