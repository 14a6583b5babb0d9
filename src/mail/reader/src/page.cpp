/*
 * Renders the mail window as one HTML string, with the folder picker, the message list and the
 * reading pane, together with the content security policy sent for it. render_mail gathers its
 * data through read_page_data, then appends the parts in page order to a single buffer, and the
 * helpers before it work from that PageData. Names, labels and message texts are escaped here as
 * they are appended, while heading returns plain text that its caller escapes. The policy is made
 * last, because it depends on what the reading pane showed.
 */
#include <set>
#include <string>

#include "core/util.h"
#include "gateway/csp.h"
#include "gateway/frame.h"
#include "mail/accounts.h"
#include "mail/text.h"
#include "page_data.h"
#include "page_parts.h"
#include "sorvaline/imap/mailbox_name.h"

namespace mail {
namespace {

using core::html_escape;

// The rules use colour variables such as --line and --dim without defining them, so the page head
// has to come with them. The class names are the ones written by the functions below.
constexpr const char* kStyle =
    "<style>.app{max-width:none;padding:10px 12px}"
    ".mailgrid{display:grid;grid-template-columns:minmax(18rem,22rem) 1fr;gap:10px;align-items:start}"
    ".pane{border:1px solid var(--line);border-radius:10px;overflow:auto;max-height:calc(100vh - 8rem);padding:8px 10px}"
    // One column when narrow, an opened message above the list so that it
    // is what the window shows.
    "@media (max-width:860px){.mailgrid{grid-template-columns:minmax(0,1fr)}.pane{max-height:none}"
    ".reader.open{order:-1}}"
    ".foldersel{display:flex;gap:6px;margin-bottom:6px}.foldersel select{flex:1;min-width:0}"
    ".listlnk{font-size:.78rem;border:1px solid var(--line);border-radius:9px;padding:2px 8px;color:var(--dim)}"
    ".listlnk b{color:var(--acc);margin-left:4px}.sendnew{cursor:pointer;color:var(--acc-ink)}"
    ".headsrow{display:flex;justify-content:space-between;align-items:center;gap:6px;flex-wrap:wrap}"
    ".headsrow h2{font-size:1rem;margin:.3rem 0}.foldlnk{color:inherit}.cnt{color:var(--dim);font-weight:400}"
    ".headsright{display:flex;gap:6px;align-items:center}.empty{color:var(--dim)}"
    ".gearbtn{background:none;border:1px solid var(--faint);border-radius:8px;color:var(--dim);cursor:pointer;padding:2px 5px}"
    ".syncnote{background:var(--in);border:1px solid var(--in-line);border-radius:8px;padding:6px 9px;font-size:.85rem}"
    ".syncnote.serr{background:rgba(229,72,77,.18)}"
    ".pane ul{list-style:none;margin:0;padding:0}.mrow{border-bottom:1px solid var(--line)}"
    ".msgrow{display:block;padding:6px 4px;color:inherit;text-decoration:none}.msgrow:hover{background:rgba(127,127,127,.1)}"
    ".msgrow.unread .from,.msgrow.unread .subj{font-weight:700}.msgrow.active{background:rgba(138,255,6,.12)}"
    ".from,.subj{overflow:hidden;text-overflow:ellipsis;white-space:nowrap}.when{font-size:.75rem;color:var(--dim)}"
    ".udot{display:inline-block;width:7px;height:7px;border-radius:50%;background:#8aff06;margin-right:5px}"
    ".warn{color:var(--warn)}"
    ".reader .head h1{font-size:1.15rem;margin:.2rem 0}.reader .addr{color:var(--dim)}"
    ".msgacts{display:flex;flex-wrap:wrap;gap:5px;align-items:center;margin:.5rem 0}.msgacts form{display:inline}"
    ".minibtn{font-size:.78rem;border:1px solid var(--faint);border-radius:8px;padding:2px 8px;background:none;"
    "color:inherit;cursor:pointer}"
    ".listbar,.spamnote,.viewnote,.imgnote{font-size:.82rem;color:var(--dim)}.dim{color:var(--dim)}"
    ".spambanner{background:rgba(229,72,77,.18);border-radius:8px;padding:6px 9px}"
    ".viewtabs{display:flex;gap:8px;margin:.4rem 0}.viewtabs a.on{font-weight:700;text-decoration:underline}"
    // The message's own boxes stay inside this one: nothing it styles can
    // paint over the actions around it.
    ".htmlemail{background:#fff;color:#111;border-radius:8px;padding:8px;overflow:auto;contain:paint;position:relative}"
    // On the white panel the program's colours of either scheme do not
    // read: what the sender leaves uncoloured is dark, its links blue.
    ".htmlemail *{color:inherit}.htmlemail a{color:#0645ad;text-decoration:underline}"
    ".mailbody{white-space:pre-wrap;word-wrap:break-word;font:inherit}.attach{font-size:.85rem}"
    "</style>";

// The sync check and counts refresh. Server texts are set as text only.
constexpr const char* kScript =
    "(function(){function bar(t){var b=document.getElementById('syncnote');if(t===null){if(b){b.remove();}return;}"
    "if(!b){b=document.createElement('div');b.id='syncnote';b.style.cssText='position:sticky;top:0;z-index:99;"
    "background:#1f2933;color:#e8eef3;font:600 13px system-ui,sans-serif;text-align:center;padding:9px 12px;"
    "box-shadow:0 2px 6px rgba(0,0,0,.3)';document.body.insertBefore(b,document.body.firstChild);"
    "document.body.style.paddingTop='0';}if(b.textContent!==t){b.textContent=t;}}"
    "function counts(){fetch('/mail/counts',{cache:'no-store'}).then(function(r){return r.json();}).then(function(j){"
    "var by={};(j&&Array.isArray(j.folders)?j.folders:[]).forEach(function(f){by[String(f.folder)]=f;});"
    "document.querySelectorAll('select[name=folder] option').forEach(function(o){var f=by[o.value];if(!f){return;}"
    "var t=(o.dataset.owner||'')+f.name+' ('+f.count+(f.unread?' \\u00b7 '+f.unread+' unread':'')+')';"
    "if(o.textContent!==t){o.textContent=t;}});"
    "}).catch(function(){});}"
    "function check(){fetch('/mail/sync/state',{cache:'no-store'}).then(function(r){return r.json();}).then(function(j){"
    "if(j&&j.running===true){bar('Loading mail\\u2026 '+(j.progress?j.progress:'checking every account with the server'));}"
    "else{bar(null);counts();}}).catch(function(){});}"
    "check();setTimeout(check,3000);setInterval(check,6000);})();";

// Drawn in currentColor, so it follows the button's text colour. It is hidden from screen readers,
// and the button's aria-label gives the name instead.
constexpr const char* kSyncIcon =
    "<svg viewBox=\"0 0 24 24\" width=\"14\" height=\"14\" fill=\"none\" stroke=\"currentColor\" stroke-width=\"2\" "
    "stroke-linecap=\"round\" stroke-linejoin=\"round\" aria-hidden=\"true\"><path d=\"M21 12a9 9 0 1 1-2.6-6.4\"/>"
    "<path d=\"M21 3v6h-6\"/></svg>";

// `owner` is the account's label when the picker holds folders of several
// accounts: two INBOX entries must not read the same.
std::string option(const FolderRow& r, const PageData& d, const std::string& owner = {}) {
  // A folder missing from the counts reads as 0 messages. An INBOX with 12 messages, 3 of them
  // unread, and the owner Work reads "Work · INBOX (12 · 3 unread)"; with none unread it ends in
  // "(12)".
  auto c = d.counts.find(r.index);
  std::uint64_t total = c == d.counts.end() ? 0 : c->second.total;
  std::uint64_t unread = c == d.counts.end() ? 0 : c->second.unread;
  // Escaped once for both uses, the attribute and the visible text. The browser decodes both, so
  // the script can put the attribute's value in front of the name through textContent and get the
  // same label.
  const std::string prefix = owner.empty() ? std::string() : html_escape(owner) + " \xC2\xB7 ";
  // The value is the folder index: the form sends it as the folder parameter, and the script's
  // counts() finds the matching entry of the /mail/counts reply by it.
  std::string o = "<option value=\"" + std::to_string(r.index) + "\"";
  // The page's count refresh rewrites the text; it keeps this prefix.
  if (!prefix.empty()) o += " data-owner=\"" + prefix + "\"";
  if (d.current && *d.current == r.index) o += " selected";
  o += ">" + prefix;
  // The script builds this same text from the counts reply. A change of wording or order here
  // needs the same change in kScript, or the labels switch form at the first refresh.
  o += html_escape(sorvaline::imap::display_mailbox_name(r.name)) + " (" + std::to_string(total);
  if (unread != 0) o += " \xC2\xB7 " + std::to_string(unread) + " unread";
  o += ")</option>";
  return o;
}

// The pointer leads into d.accounts, so it holds only while that vector is left unchanged. It is
// null when no account has the id, and callers have to allow for that.
const Account* account_by_id(const PageData& d, const std::string& id) {
  for (const auto& a : d.accounts) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// Options grouped by account when rows name two or more accounts.
bool grouped(const PageData& d) {
  // A set, so ten folders of one account count once. Folders without an account, or with an id
  // that d.accounts does not hold, do not count at all: one known account plus local folders still
  // gives the flat list.
  std::set<std::string> named;
  for (const auto& r : d.folders) {
    if (!r.account.empty() && account_by_id(d, r.account)) named.insert(r.account);
  }
  return named.size() >= 2;
}

// Gives a flat list without owner labels unless the folders belong to two or more known accounts.
// Otherwise there is one group for each account, in the order of d.accounts, and the remaining
// folders come last.
std::string options(const PageData& d) {
  std::string s;
  if (!grouped(d)) {
    for (const auto& r : d.folders) s += option(r, d);
    return s;
  }
  for (const auto& a : d.accounts) {
    // Collected apart from the page text so that an account without folders leaves no empty group
    // behind.
    std::string inner;
    for (const auto& r : d.folders) {
      if (r.account == a.id) inner += option(r, d, account_label(a));
    }
    if (!inner.empty()) s += "<optgroup label=\"" + html_escape(account_label(a)) + "\">" + inner + "</optgroup>";
  }
  // The loop above reaches only folders of known accounts. Without this group, a folder with no
  // account or an unknown id could not be picked at all.
  std::string local;
  for (const auto& r : d.folders) {
    if (r.account.empty() || !account_by_id(d, r.account)) local += option(r, d);
  }
  if (!local.empty()) s += "<optgroup label=\"local / shared\">" + local + "</optgroup>";
  return s;
}

// Returns unescaped text, which render_mail escapes when it puts it in the page. It falls back to
// "folders" when no folder is chosen or the chosen index has no row.
std::string heading(const PageData& d) {
  if (!d.current) return "folders";
  const FolderRow* r = row_of(d.folders, *d.current);
  if (!r) return "folders";
  // The account is named under the same condition as in the picker, so a single account's folders
  // keep their short names.
  if (grouped(d) && !r->account.empty()) {
    const Account* a = account_by_id(d, r->account);
    // An id that matches no account is shown as it is, so the heading still tells this folder from
    // others of the same name.
    return (a ? account_label(*a) : r->account) + " \xC2\xB7 " + sorvaline::imap::display_mailbox_name(r->name);
  }
  return sorvaline::imap::display_mailbox_name(r->name);
}

// Writes every listed line, with no paging, so the page grows with the folder. That is why
// render_mail reserves its buffer by the number of rows.
void message_rows(std::string& h, const PageData& d) {
  const std::vector<ListedRow>& rows = d.rows();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ListedRow& m = rows[i];
    const bool unread = m.unread;
    // Appended piece by piece into the page: no temporary line per row.
    h += "<li class=\"mrow\"><a class=\"msgrow";
    if (unread) h += " unread";
    // d.open is a position in this same vector, not a coordinate, so it is right only for the
    // listing that read_page_data searched.
    if (d.open && *d.open == i) h += " active";
    h += "\" href=\"/mail?folder=";
    // The z of a coordinate is its folder's index. read_page_data opens a message only if its z
    // equals the chosen folder, so the two parameters of the link have to agree, as they do when
    // both come from m.coord.
    h += std::to_string(m.coord.z);
    h += "&msg=";
    core::append_html_escaped(h, core::coord_str(m.coord));
    h += "\"><div class=\"from\">";
    if (unread) h += "<span class=\"udot\" title=\"unread\"></span>";
    if (is_blank(m.from)) h += "(unknown sender)";
    else core::append_html_escaped(h, m.from);
    h += "</div><div class=\"subj\">";
    if (is_blank(m.subject)) h += "(no subject)";
    else core::append_html_escaped(h, m.subject);
    // listed_line sets danger when at least one scan finding of the message weighs 0.8 or more;
    // lighter findings do not show in the list.
    if (m.danger) h += " <span class=\"warn\">\xE2\x9A\xA0</span>";
    h += "</div><div class=\"when\">";
    core::append_html_escaped(h, m.when);
    h += "</div></a></li>";
  }
}

}  // namespace

// Hands out the very text that render_mail writes into the page and names in its policy.
std::string_view reader_script() { return kScript; }

// Reads the data first and writes HTML afterwards. The store locks taken by read_page_data are
// released when it returns, so the list is written from the data in d without holding them.
ReaderPage render_mail(shell::App& app, const ReaderArgs& args) {
  PageData d = read_page_data(app, args);
  // Empty when no folder is chosen, otherwise for example "?folder=3". It is appended to the links
  // below so that the page they lead to knows which folder was showing.
  std::string fq = d.current ? "?folder=" + std::to_string(*d.current) : std::string();
  // The heading's numbers are taken from the listed lines, whereas the picker's come from
  // d.counts.
  std::size_t n = d.rows().size(), unread = 0;
  for (const auto& m : d.rows()) unread += m.unread ? 1 : 0;

  // With a ReaderState the page is written into the buffer that follow_writes sizes beforehand
  // through make_room. Without one it starts from an empty string.
  auto* st = app.modules.find<ReaderState>();
  std::string h = st ? take_room(st->room) : std::string();
  h += gateway::groups_head(app, "mail");
  // Placed after the head so that h.size() is the head's real length; the row count then accounts
  // for the list. Reserving before the many small appends saves repeated growth and copying.
  core::reserve_page(h, page_bytes(h.size(), n));
  h += kStyle;
  h += "<div class=\"mailgrid\">";
  if (d.accounts.empty() && !d.table_damage) {
    // A first visit: the way to the form that adds an account.
    h += "<p class=\"syncnote firstrun\" style=\"margin-bottom:.55rem\"><b>no mail account yet</b> \xE2\x80\x94 "
         "<a href=\"/mail/settings" + fq + "\">add one in mail accounts</a>: give your address and its password under "
         "\"set up from an address\", or type the servers in by hand. Its mail then syncs into this store.</p>";
  }
  h += "<section class=\"pane list\">";
  if (!d.folders.empty()) {
    h += "<form class=\"foldersel\" method=\"get\" action=\"/mail\"><select name=\"folder\" aria-label=\"folder\" "
         "onchange=\"this.form.submit()\">";
    h += options(d);
    h += "</select> <button class=\"listlnk sendnew\" type=\"submit\" formaction=\"/mail/compose\" title=\"write a new "
         "message from the account whose folder is picked here\">Send new message</button></form>";
  }
  h += "<div class=\"headsrow\"><h2><a class=\"foldlnk\" href=\"/mail" + fq +
       "\" title=\"show this folder with nothing open\">" + html_escape(heading(d)) + "</a>";
  // No count where the folders cannot be known: 0 would say the store is empty.
  if (!d.table_damage) h += " <span class=\"cnt\">" + std::to_string(n) + "</span>";
  h += "</h2><div class=\"headsright\">";
  if (!d.table_damage) {
    h += "<span class=\"empty\">" + core::count_of(n, "message", "messages");
    if (unread != 0) h += " \xC2\xB7 " + std::to_string(unread) + " unread";
    h += "</span>";
  }
  if (d.drafts > 0) {
    h += "<a class=\"listlnk\" href=\"/mail/drafts" + fq + "\" title=\"saved drafts\">drafts<b>" +
         std::to_string(d.drafts) + "</b></a>";
  }
  if (d.current) {
    const FolderRow* r = row_of(d.folders, *d.current);
    // A folder without an account of its own is synced through the first account. If there are no
    // accounts either, the string is empty and the button is left out.
    std::string account = r && !r->account.empty() ? r->account : (d.accounts.empty() ? "" : d.accounts.front().id);
    if (!account.empty()) {
      h += "<form method=\"post\" action=\"/mail/sync\"><input type=\"hidden\" name=\"account\" value=\"" +
           html_escape(account) + "\"><input type=\"hidden\" name=\"folder\" value=\"" + std::to_string(*d.current) +
           "\"><button class=\"gearbtn\" title=\"sync this folder now\" aria-label=\"sync this folder now\">" +
           kSyncIcon + "</button></form>";
    }
  }
  if (d.contacts > 0) {
    h += "<a class=\"listlnk\" href=\"/mail/addressbook" + fq + "\" title=\"address book\">addresses<b>" +
         std::to_string(d.contacts) + "</b></a>";
  }
  h += "</div></div>";
  // The first part of the note is its text, escaped here; the second is true for the error look.
  if (args.note) {
    h += std::string("<p class=\"syncnote") + (args.note->second ? " serr" : "") + "\">" +
         html_escape(args.note->first) + "</p>";
  }
  if (!d.accounts_without_folders.empty()) {
    std::string labels;
    // Each label is escaped as it is joined, so the finished string goes into the page as it is.
    // Escaping it again below would show the entities as text.
    for (const auto& l : d.accounts_without_folders) labels += (labels.empty() ? "" : ", ") + html_escape(l);
    h += "<p class=\"syncnote\"><b>no folders yet for " + labels +
         "</b> \xE2\x80\x94 a new account gets its folders from the first sync. Press <b>sync</b> on its card in "
         "<a href=\"/mail/settings" + fq +
         "\">mail accounts</a>, or add it again from there and the sync starts on its own.</p>";
  }
  if (d.table_damage) {
    // Not an empty store or folder: the messages are there, their folders unknown.
    h += "<p class=\"syncnote serr\">" + html_escape(*d.table_damage) + "</p>";
  } else if (d.rows().empty() && !d.accounts.empty()) {
    h += "<p class=\"empty\">this folder is empty.</p>";
  } else if (d.rows().empty()) {
    // Nothing was ever synced: the first-run note above says what to do.
  } else {
    h += "<ul>";
    message_rows(h, d);
    h += "</ul>";
  }
  // Ends the list pane and starts the reading pane. The open class depends on a message having
  // been found and read, not merely asked for, so a stale link does not push an empty pane above
  // the list.
  h += d.open ? "</section><section class=\"pane reader open\">" : "</section><section class=\"pane reader\">";
  // Handed to render_pane to be filled in. The policy below reads images_shown, so the pane has to
  // be rendered before the policy is built.
  bool html_shown = false, images_shown = false;
  if (d.open) {
    h += render_pane(app, d, d.open_row, args, html_shown, images_shown);
  } else if (!d.table_damage) {
    // Chooses between a list to pick from, a store with no account yet, and an empty folder. With
    // a damaged folder table the pane stays blank, since the note in the list pane already gives
    // the reason.
    const char* idle = !d.rows().empty()      ? "select a message from the list."
                       : d.accounts.empty() ? "messages open here once an account has synced."
                                            : "nothing to read here.";
    h += std::string("<p class=\"empty\">") + idle + "</p>";
  }
  h += "</section></div><script>";
  h += kScript;
  h += "</script></body></html>";

  gateway::OutsideHtmlPolicy policy;
  // The same constant that was just written into the page. An inline script added to the page has
  // to be named here too, and both uses must keep the identical text.
  policy.scripts = {kScript};
  policy.handlers = page_handlers();
  policy.gateway_images = images_shown;
  return {std::move(h), gateway::outside_html_csp(policy)};
}

}  // namespace mail
