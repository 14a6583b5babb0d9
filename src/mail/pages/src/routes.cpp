// The GET routes of the mail pages, the compose page of a list's mailto
// unsubscribe, and the module that registers them with the POST routes
// that answer with these pages.
#include "base/ascii.h"
#include "base/decimal.h"
#include "base/utf8.h"
#include "mail/pages.h"
#include "mail/relay.h"
#include "mail/route_util.h"
#include "mail/text.h"
#include "page_util.h"

namespace mail {
namespace pages {
void register_book_routes(gateway::Routes& routes);
void register_settings_routes(gateway::Routes& routes);
}  // namespace pages

namespace {

// The query's folder, 1..255 (0 counts as absent).
std::optional<std::uint8_t> folder_of(const gateway::Ctx& c) {
  auto v = detail::plane_value(c.q("folder"));
  if (v && *v == 0) return std::nullopt;
  return v;
}

// The query's note whenever "note" is present; an error unless "err" is
// absent or exactly "0".
std::optional<PageNote> note_of(const gateway::Ctx& c) {
  auto note = c.q_opt("note");
  if (!note) return std::nullopt;
  auto err = c.q_opt("err");
  return PageNote{*note, err && *err != "0"};
}

std::optional<std::string> nonempty(const gateway::Ctx& c, const char* key) {
  auto v = c.q_opt(key);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

void compose_route(gateway::Ctx& c) { c.page(render_mail_compose(c.app, compose_prefill(c.app, c.query))); }

void drafts_route(gateway::Ctx& c) {
  auto note = note_of(c);
  if (note && note->first.empty()) note.reset();
  c.set_cookie = false;
  c.page(render_mail_drafts(c.app, note));
}

void import_route(gateway::Ctx& c) {
  c.set_cookie = false;
  c.page(render_mail_import(c.app, detail::plane_value(c.q("folder")), note_of(c)));
}

void rules_route(gateway::Ctx& c) {
  c.page(render_mail_rules(c.app, folder_of(c), nonempty(c, "edit"), std::nullopt, note_of(c)));
}

void settings_route(gateway::Ctx& c) {
  SettingsView v;
  v.folder = folder_of(c);
  v.edit = nonempty(c, "edit");
  c.page(render_mail_settings(c.app, v));
}

void addressbook_route(gateway::Ctx& c) {
  BookView v;
  v.folder = folder_of(c);
  v.edit = nonempty(c, "edit");
  v.edit_list = nonempty(c, "edit-list");
  v.note = note_of(c);
  c.page(render_mail_addressbook(c.app, v));
}

void lists_route(gateway::Ctx& c) { c.page(render_mail_lists(c.app, folder_of(c), note_of(c))); }

void list_one_route(gateway::Ctx& c) { c.page(render_list_confirm(c.app, c.q("l"), folder_of(c))); }

// A list's mailto target as a message to write: the address before "?",
// and the subject and body its query names. Nothing is sent until the
// user presses send on the compose page.
void list_compose_route(gateway::Ctx& c) {
  std::string_view u = c.q("u").empty() ? std::string_view() : std::string_view(c.query.at("u"));
  ComposeFields f;
  if (u.size() >= 7 && base::ascii_iequals(u.substr(0, 7), "mailto:")) {
    u.remove_prefix(7);
    auto qm = u.find('?');
    f.to = pct_decode(u.substr(0, qm));
    std::string_view rest = qm == std::string_view::npos ? std::string_view() : u.substr(qm + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      auto eq = pair.find('=');
      std::string key = base::ascii_lower(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : pct_decode(pair.substr(eq + 1));
      if (key == "subject") f.subject = value;
      if (key == "body") f.body = value;
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
  }
  if (f.subject.empty()) f.subject = "unsubscribe";
  if (f.to.empty()) f.note = PageNote{"this list names no address to write to", true};
  c.page(render_mail_compose(c.app, std::move(f)));
}

// Until the search page of published pages is built in, /search shows the
// mail panel under a plain search form.
void search_route(gateway::Ctx& c) {
  const std::string q = c.q("q");
  std::string h = gateway::groups_head(c.app, "search");
  h += "<form method=\"get\" action=\"/search\" class=\"panel\"><input name=\"q\" value=\"" + pages::esc(q) +
       "\" placeholder=\"search mail\"> <button type=\"submit\">search</button></form>";
  h += mail_search_panel(c.app, q);
  h += "</div></body></html>";
  c.page(std::move(h));
}

}  // namespace

void register_page_routes(gateway::Routes& routes) {
  routes.get("/mail/compose", compose_route);
  routes.get("/mail/drafts", drafts_route);
  routes.get("/mail/import", import_route);
  routes.get("/mail/rules", rules_route);
  routes.get("/mail/settings", settings_route);
  routes.get("/mail/addressbook", addressbook_route);
  routes.get("/mail/lists", lists_route);
  routes.get("/mail/lists/one", list_one_route);
  routes.get("/mail/lists/compose", list_compose_route);
  if (!routes.find("GET", "/search")) routes.get("/search", search_route);
  pages::register_book_routes(routes);
  pages::register_settings_routes(routes);
  // POST /mail/relay answers with this settings page and its note.
  relay::set_settings_page([](shell::App& app, const std::string& note, bool err) {
    SettingsView v;
    v.notice = PageNote{note, err};
    return render_mail_settings(app, v);
  });
}

shell::Module pages_module() {
  shell::Module m;
  m.name = "mail pages";
  m.register_routes = register_page_routes;
  return m;
}

}  // namespace mail
