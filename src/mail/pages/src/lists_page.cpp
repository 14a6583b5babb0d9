// The newsletters page and the unsubscribe page of one list.
#include <map>

#include "base/ascii.h"
#include "mail/lists.h"
#include "mail/pages.h"
#include "mail/predicates.h"
#include "mail/text.h"
#include "mail/unsub.h"
#include "page_util.h"
#include "shell/locked.h"

namespace mail {
namespace {

using pages::blank;
using pages::esc;

// Renders the table of newsletters and, for one list, the page offering the ways to leave it. Both
// derive their rows afresh from the stored mail under the store lock; the table also reads the
// ledger of earlier requests to show what was already asked. The table links to the second page by
// list key, and that page finds the row again and builds one box for each method its headers or
// address allow. Neither page sends a request while rendering: that starts from the buttons and
// links it contains.
std::string method_label(const std::string& m) {
  if (m == "link") return "page opened";
  if (m == "subject") return "subject line";
  return m;
}

// Sums up which ways out a list offers. With one-click, a URL and a mailto the chips are
// "one-click", "POST" and "mailto"; a URL without one-click gives "a page". The one-click flag
// alone shows nothing, because it needs a URL to post to. An address that looks like mail counts
// as mailto even without the header, matching the fallback box in render_list_confirm.
std::string chips(const ListRow& r) {
  std::string h;
  if (r.one_click && r.unsubscribe_url) h += "<span class=\"chip on\">one-click</span>";
  if (r.unsubscribe_url) h += std::string("<span class=\"chip\">") + (r.one_click ? "POST" : "a page") + "</span>";
  if (r.unsubscribe_mailto || emailish(r.address)) h += "<span class=\"chip\">mailto</span>";
  // Reached only if none of the tests above added a chip, so this one stands alone.
  if (h.empty()) h = "<span class=\"chip off\">no unsubscribe header</span>";
  return h;
}

std::string list_row(const ListRow& r, const std::map<std::string, UnsubState>& ledger,
                     std::optional<std::uint8_t> folder) {
  // The key is percent-encoded for the query here, and the finished link goes through esc when it
  // is written, because the ampersand of the folder parameter has to be escaped inside an
  // attribute.
  const std::string one = "/mail/lists/one?l=" + pct_encode(r.key) + pages::folder_param(folder);
  std::string h = "<tr><td><div class=\"nm\">" + esc(r.name) + "</div>";
  h += blank(r.address) ? "<span class=\"dim\">no address in the headers</span>"
                        : "<span class=\"meta\">" + esc(r.address) + "</span>";
  h += "</td><td>" + core::count_of(r.count, "message", "messages");
  if (!blank(r.last_date)) h += "<span class=\"dim\"> \xC2\xB7 last " + esc(short_date(r.last_date)) + "</span>";
  h += "</td><td>" + chips(r) + "</td><td class=\"acts\">";
  // A ledger entry under the list's key means a request was made before. The row then shows when
  // and how, and its link says "send again", but it leads to the same page as a first request.
  if (auto it = ledger.find(r.key); it != ledger.end()) {
    h += "<span class=\"dim\">asked " + esc(utc_minute(static_cast<std::int64_t>(it->second.at))) + " \xC2\xB7 " +
         esc(method_label(it->second.method)) + "</span><br><a class=\"minibtn\" href=\"" + esc(one) +
         "\">send again</a>";
  } else {
    h += "<a class=\"minibtn\" href=\"" + esc(one) + "\">unsubscribe</a>";
  }
  return h + "</td></tr>";
}

// Shortens a mailto target for display: "mailto:leave?subject=bye" shows as "leave". Without a
// question mark, find gives npos and the rest is kept whole. The link beside it still carries the
// full target, so subject and body are not lost.
std::string mailto_shown(std::string_view target) {
  if (target.rfind("mailto:", 0) == 0 || target.rfind("MAILTO:", 0) == 0) target.remove_prefix(7);
  return std::string(target.substr(0, target.find('?')));
}

// Title and body go into the markup as they are, so callers must escape any value taken from mail
// before passing it in.
std::string box(const char* title, const std::string& body) {
  return std::string("<div class=\"unsubbox\"><h3>") + title + "</h3>" + body + "</div>";
}

}  // namespace

std::string render_mail_lists(shell::App& app, std::optional<std::uint8_t> folder,
                              const std::optional<PageNote>& note) {
  std::vector<ListRow> rows;
  std::map<std::string, UnsubState> ledger;
  {
    auto store = shell::lock_sound(app.store);
    // Rows and ledger are read under one lock, so a request recorded in between cannot make them
    // disagree.
    rows = mail_lists(*store);
    ledger = unsub_states(*store);
  }
  std::string h = gateway::groups_head(app, "mail");
  // The table scrolls on its own in a narrow window, the page does not.
  h += "<style>.app{max-width:none;padding:10px 12px;gap:10px}.lists{padding:0;display:block;overflow-x:auto}"
       ".lists th,.lists td{padding:.45rem .3rem;text-align:left;vertical-align:top}</style>";
  h += "<div class=\"app\"><p><a class=\"back\" href=\"/mail" + pages::folder_query(folder) +
       "\">\xE2\x86\x90 back to mail</a></p>";
  h += pages::note_box(note, "div");
  h += "<h1>newsletters</h1><p class=\"note\">Lists are found from what their mail says about itself \xE2\x80\x94 "
       "<code>List-Unsubscribe</code>, <code>List-Post</code>, <code>List-Id</code> and <code>Precedence: "
       "bulk</code>. A request is only ever recorded after it was made, and it is never presented as accepted: what "
       "happens next is the list owner's answer.</p>";
  // The empty page returns early and therefore closes the open div and the document itself; a
  // change to the opening markup has to be matched here as well as at the end.
  if (rows.empty()) {
    h += "<p class=\"empty\">no lists yet \xE2\x80\x94 mail from a newsletter is filed into <b>Newsletters</b> and "
         "appears here.</p></div></body></html>";
    return h;
  }
  h += "<table class=\"lists\"><thead><tr><th>list</th><th>mail</th><th>unsubscribe</th><th></th></tr></thead><tbody>";
  for (const auto& r : rows) h += list_row(r, ledger, folder);
  h += "</tbody></table><p class=\"hint\">" + core::count_of(rows.size(), "list", "lists") +
       ". Nothing was sent from this page except through the buttons above each row.</p></div></body></html>";
  return h;
}

std::string render_list_confirm(shell::App& app, std::string_view key, std::optional<std::uint8_t> folder) {
  std::vector<ListRow> rows;
  {
    auto store = shell::lock_sound(app.store);
    rows = mail_lists(*store);
  }
  std::string h = gateway::groups_head(app, "mail");
  h += "<style>.app{max-width:none;padding:10px 12px;gap:10px}</style><div class=\"app\"><p><a class=\"back\" "
       "href=\"/mail/lists" + pages::folder_query(folder) + "\">\xE2\x86\x90 back to newsletters</a></p>";
  // Points into rows, which must stay unchanged for the rest of the function. Keys are compared
  // without regard to ASCII case, and the first match wins.
  const ListRow* r = nullptr;
  for (const auto& row : rows)
    if (base::ascii_iequals(row.key, key)) {
      r = &row;
      break;
    }
  // The link may be older than the store's contents, so a missing list gets an explanation and a
  // way back instead of an error. Past this point r is not null.
  if (!r) {
    h += "<p class=\"empty\">this list is no longer in the store \xE2\x80\x94 sync mail again and reload.</p>"
         "</div></body></html>";
    return h;
  }
  h += "<p class=\"listhead\">" + esc(r->name) + "<span class=\"meta\">" +
       esc(blank(r->address) ? std::string("no address in the headers") : r->address) + "</span></p>";
  // Uses the stored key, not the spelling in the request, so the links below carry the form in
  // which the list is known. Values are percent-encoded one by one, joined with ampersands, and
  // the result is escaped for the attribute.
  const std::string l = pct_encode(r->key);
  const std::string fp = pages::folder_param(folder);
  std::string boxes;
  if (r->one_click && r->unsubscribe_url) {
    // The gateway sends the RFC 8058 POST itself and records it only after
    // the list's server answered 2xx: the web view never posts to a URL
    // taken from a mail header.
    boxes += box("one-click",
                 "<p>The list advertises RFC 8058 one-click: this sends a POST of <code>List-Unsubscribe=One-Click"
                 "</code> to <code>" + esc(*r->unsubscribe_url) + "</code> from this app. The list owner may still "
                 "ask you to confirm.</p><form method=\"post\" action=\"/mail/lists/unsub" + esc("?l=" + l +
                 "&m=one-click&u=" + pct_encode(*r->unsubscribe_url) + fp) +
                 "\"><button class=\"btn\" type=\"submit\">send the one-click request</button></form>");
  }
  // Independent of the other boxes, so a list with both a URL and a mailto offers two ways out.
  // The whole target is encoded into u, which keeps its own question mark and ampersands from
  // being read as part of this link's query.
  if (r->unsubscribe_mailto) {
    boxes += box("mailto", "<p>The list asks to be left by mail at <code>" + esc(mailto_shown(*r->unsubscribe_mailto)) +
                               "</code>. This opens a new message here, filled in \xE2\x80\x94 nothing is sent until "
                               "you press send.</p><a class=\"btn\" href=\"" +
                               esc("/mail/lists/compose?u=" + pct_encode(*r->unsubscribe_mailto) + "&l=" + l +
                                   "&m=mailto" + fp) +
                               "\">write the message</a>");
  }
  // Leaves out one-click lists, whose URL already has a box above, so one URL is not offered
  // twice.
  if (!r->one_click && r->unsubscribe_url) {
    boxes += box("unsubscribe page",
                 "<p>No one-click method; the list gives a page instead. This opens it in your browser and records "
                 "that you went.</p><a class=\"btn\" href=\"" +
                     esc("/open?u=" + pct_encode(*r->unsubscribe_url) + "&l=" + l + "&m=link" + fp) +
                     "\">open the unsubscribe page</a>");
  }
  // Applies when there is no mailto header but the list's address looks usable, even if a URL box
  // was shown. It builds a mailto target with the subject already set and sends it through the
  // same compose route; m=subject marks it as the fallback, which method_label shows as "subject
  // line".
  if (!r->unsubscribe_mailto && emailish(r->address)) {
    boxes += box("subject line",
                 "<p>A fallback for lists with no <code>List-Unsubscribe</code> header: a message to "
                 "<code>" + esc(r->address) + "</code> with <code>unsubscribe</code> in the subject. This opens a new "
                 "message here, filled in; nothing is sent until you press send.</p><a class=\"btn\" href=\"" +
                     esc("/mail/lists/compose?u=" + pct_encode("mailto:" + r->address + "?subject=unsubscribe") +
                         "&l=" + l + "&m=subject" + fp) +
                     "\">write the message</a>");
  }
  // Empty when there is neither a URL nor a mailto and the address does not pass emailish, so the
  // page says so instead of showing no choices.
  if (boxes.empty()) boxes = "<p class=\"empty\">this mail names no way to leave the list. Nothing can be sent from here.</p>";
  h += boxes;
  h += "<p class=\"hint\"><a href=\"/mail/lists" + pages::folder_query(folder) +
       "\">back to the list</a> \xE2\x80\x94 a request is recorded only after it is made, and the page never says the "
       "subscription was cancelled.</p></div></body></html>";
  return h;
}

}  // namespace mail
