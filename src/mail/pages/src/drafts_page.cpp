// The drafts page and the import page.
#include <ctime>

#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/pages.h"
#include "page_util.h"
#include "shell/locked.h"

namespace mail {

using pages::esc;

// Renders two pages, the saved drafts and the form for importing mail files, and supplies the UTC
// time text they and other pages use. Each renderer copies its data out of the store in a short
// locked block and then assembles the HTML from that copy. Times before 1970 are shown as the
// epoch itself. The drafts page links back into the compose page by draft id, while the import
// page still renders when the folder table cannot be read and reports the damage in a second note.
std::string utc_minute(std::int64_t secs) {
  std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  // Zeroed first, so the fields hold defined values even if gmtime_r cannot convert the time.
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  // tm_year counts from 1900 and tm_mon from zero, hence the two additions. For 5400 seconds the
  // fields are 70, 0, 1, 1 and 30, which print as "1970-01-01 01:30 UTC". The year is widened
  // before 1900 is added, so a very late time cannot overflow int.
  std::snprintf(buf, sizeof buf, "%lld-%02d-%02d %02d:%02d UTC", static_cast<long long>(tm.tm_year) + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buf;
}

namespace {

// Cuts the preview at the first newline and drops a carriage return before it, so "Hi\r\nmore"
// gives "Hi". A body without a newline is returned whole, and one that opens with a newline gives
// an empty preview.
std::string first_line(std::string_view body) {
  auto nl = body.find('\n');
  if (nl == std::string_view::npos) return std::string(body);
  std::string_view line = body.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

std::string render_mail_drafts(shell::App& app, const std::optional<PageNote>& note) {
  std::vector<Draft> drafts;
  {
    auto store = shell::lock_sound(app.store);
    drafts = read_drafts(*store);
  }
  std::string h = gateway::groups_head(app, "mail");
  h += "<style>.draftitem{border:1px solid var(--line);border-radius:12px;background:var(--panel);padding:.6rem .8rem;"
       "margin:.5rem 0}.draftitem h3{font-size:.95rem;margin:.1rem 0}.draftitem .meta{font-size:.78rem;"
       "color:var(--dim)}</style>";
  h += "<p><a href=\"/mail\">\xE2\x86\x90 back to mail</a></p>";
  h += "<h2 style=\"font-size:.85rem;text-transform:uppercase;letter-spacing:.08em;color:var(--faint);margin:.2rem 0 "
       ".6rem\">drafts</h2>";
  h += pages::note_box(note, "p");
  // There is no early return here: the loop below does nothing for an empty vector, and the page
  // is closed in the usual way.
  if (drafts.empty()) h += "<p class=\"note\">No drafts. Anything you save from a compose page lands here.</p>";
  for (const auto& d : drafts) {
    // A subject made up only of whitespace counts as missing and gets the placeholder, so the
    // heading of the item is not blank.
    std::string subject(base::trim_unicode(d.subject));
    if (subject.empty()) subject = "(no subject)";
    // Both buttons identify the draft by its id: resume opens the compose page, which loads the
    // draft through compose_prefill, and remove posts the id. The style caps the preview's height,
    // since a first line without a break can be very long.
    h += "<div class=\"draftitem\"><h3>" + esc(subject) + "</h3><div class=\"meta\">to: " + esc(d.to) + " \xC2\xB7 " +
         esc(utc_minute(d.at)) +
         "</div><p style=\"margin:.35rem 0;white-space:pre-wrap;overflow:hidden;max-height:4.2em;font-size:.85rem;"
         "color:var(--dim)\">" +
         esc(first_line(d.body)) + "</p><p><a class=\"minibtn\" href=\"/mail/compose?draft=" + esc(d.id) +
         "\">resume</a> <form method=\"post\" action=\"/mail/draft/delete\" style=\"display:inline\"><input "
         "type=\"hidden\" name=\"id\" value=\"" +
         esc(d.id) + "\"><button class=\"minibtn\">remove</button></form></p></div>";
  }
  h += "</body></html>";
  return h;
}

std::string render_mail_import(shell::App& app, std::optional<std::uint8_t> folder,
                               const std::optional<PageNote>& note) {
  std::vector<FolderRow> rows;
  std::optional<PageNote> damage;  // the folder table's: the picker cannot offer its folders
  {
    auto store = shell::lock_sound(app.store);
    auto listed = folders(*store);
    // A failed read leaves rows empty and keeps the error text, so the picker falls back to its
    // one fixed entry instead of the page failing.
    if (listed) rows = std::move(*listed);
    else damage = PageNote{listed.error(), true};
  }
  std::string h = gateway::groups_head(app, "mail");
  h += "<style>.app{max-width:none;padding:10px 12px;gap:10px}.imports{padding:0}</style>";
  h += "<div class=\"app\"><p><a class=\"back\" href=\"/mail" + pages::folder_query(folder) +
       "\">\xE2\x86\x90 back to mail</a></p>";
  h += pages::note_box(note, "div");
  // Shown apart from the caller's note, so an import result and a damaged folder table can both
  // appear on the same page.
  h += pages::note_box(damage, "div");
  h += "<div class=\"panel\"><h2>import mail</h2><p class=\"note\">A <code>.eml</code> file is one message; an mbox "
       "(Thunderbird, Maildir exports, Gmail takeout) holds many, separated by <code>From </code> lines. Imported "
       "messages live in the sealed store beside synced mail and never touch the server.</p>";
  // The first option posts an empty folder value for the local Imported folder. It is also what
  // the browser preselects when no stored folder matches below.
  h += "<form method=\"post\" action=\"/mail/import\" enctype=\"multipart/form-data\"><div class=\"formgrid\"><label>"
       "file <input name=\"file\" type=\"file\" multiple accept=\".eml,.mbox,.txt\" required></label><label>into "
       "folder <select name=\"folder\"><option value=\"\">Imported (local)</option>";
  for (const auto& r : rows) {
    // The option posts the folder's index and shows its name. The folder the user came from is
    // preselected, and the has-value test has to come before the dereference.
    h += "<option value=\"" + std::to_string(r.index) + "\"" + (folder && *folder == r.index ? " selected" : "") +
         ">" + esc(r.name) + "</option>";
  }
  h += "</select></label></div><div class=\"sendbar\"><button type=\"submit\">import messages</button></div></form>";
  h += "<p class=\"hint\">The chosen folder keeps its own numbering; nothing is fetched, sent or deleted.</p>";
  h += "<p class=\"hint\" id=\"importcap\">" + std::string(kImportCapHint) + "</p></div>";
  h += "</div></body></html>";
  return h;
}

}  // namespace mail
