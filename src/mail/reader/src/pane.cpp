/*
 * Builds the HTML of one open message: heading, action forms, notes on lists and danger signs,
 * attachments, and the body as plain text or cleaned HTML. render_pane writes one string in page
 * order, and the helpers either return a fragment or append to that string. Folder and message
 * data arrive ready in PageData and MsgRow, while the address book is read here under the store
 * lock. Text taken from the message passes html_escape, linkify or htmlview::clean before it joins
 * the markup. The HTML body has to be cleaned before the closing line on remote content, which
 * uses its count of held pictures.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <tuple>

#include "sorvaline/text.h"
#include "core/util.h"
#include "htmlview/sanitize.h"
#include "mail/predicates.h"
#include "mail/relay.h"
#include "mail/text.h"
#include "page_data.h"
#include "page_parts.h"
#include "sorvaline/text.h"
#include "sorvaline/translator/list_meta.h"
#include "sorvaline/imap/mailbox_name.h"

namespace mail {
namespace {

using core::html_escape;

// Both handler texts go into double-quoted attributes as they stand, so they must hold no double
// quote or ampersand. page_handlers() gives out the same constants, so an edit here changes the
// markup and that list together; a new handler has to be added there too.
constexpr const char* kSubmitOnChange = "this.form.submit()";
constexpr const char* kConfirmDelete =
    "return confirm('Delete this message? This removes it from the server too when it lives there.')";

bool is_local(const FolderRow* row) {
  if (!row) return true;
  for (const auto& a : row->attrs) {
    if (sorvaline::text::ascii_iequals(a, "local")) return true;
  }
  return false;
}

bool sender_is_contact(shell::App& app, const MsgRow& m) {
  auto book = [&] {
    auto store = shell::lock_sound(app.store);
    return read_addressbook(*store).first;
  }();
  std::string sender = addr_of(m.from);
  for (const auto& c : book) {
    if (sorvaline::text::ascii_iequals(c.email, sender)) return true;
  }
  return false;
}

// Left out are the folder the message is in, the local Archive (it has its own button) and the
// folders of other accounts. Rows with no account are offered whatever the account.
std::string file_into_options(const PageData& d, const MsgRow& m, const std::string& account) {
  std::vector<const FolderRow*> rows;
  for (const auto& r : d.folders) {
    if (r.index == m.coord.z || r.index == d.archive) continue;
    if (!r.account.empty() && r.account != account) continue;
    rows.push_back(&r);
  }
  // false sorts before true, so Newsletters comes first, then the account's other folders, then
  // those with no account, the last two groups by lower-case name. Of two Newsletters rows the
  // account's own leads.
  auto key = [&](const FolderRow* r) {
    return std::make_tuple(!sorvaline::text::ascii_iequals(r->name, "newsletters"), r->account != account,
                           sorvaline::text::unicode_lower(r->name));
  };
  std::stable_sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return key(a) < key(b); });
  std::string s;
  std::string last;
  bool first = true;
  for (const FolderRow* r : rows) {
    std::string lower = sorvaline::text::unicode_lower(r->name);
    // Only the option just written is compared. Two Newsletters rows stand side by side after the
    // sort, so the account's own is kept and the other dropped; another name found in both groups
    // usually stands further apart and keeps both options.
    if (!first && lower == last) continue;
    bool selected = first && sorvaline::text::ascii_iequals(r->name, "Newsletters");
    s += "<option value=\"" + std::to_string(r->index) + "\"" + (selected ? " selected" : "") + ">" +
         html_escape(sorvaline::imap::display_mailbox_name(r->name)) + "</option>";
    last = lower;
    first = false;
  }
  return s;
}

std::string two_decimals(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", v);
  return b;
}

std::string spam_reason(const std::string& source) {
  if (source == "auth") return "sender authentication failed (weak signal only)";
  if (source == "user") return "you marked it";
  if (source == "rule") return "a rule filed it there";
  if (source == "bayes") return "your local training says so";
  if (source == "server") return "the mail server's own filter said so";
  if (source == "malicious") return "the local scan found danger signs (links, markup or attachments)";
  return "a local filter decided";
}

void scan_notes(std::string& h, const MsgRow& m) {
  if (m.scan.empty()) return;
  // The heaviest finding picks the wording: the banner from 0.8 up, the mild note below that.
  double top = 0;
  for (const auto& f : m.scan) top = std::max(top, f.weight);
  if (top >= 0.8) {
    std::string details;
    int n = 0;
    for (const auto& f : m.scan) {
      // At most three findings are named, in stored order and not by weight. Weights 0.9, 0.4,
      // 0.6, 0.5, 0.85 name the first, third and fourth; the fifth finds n at 3.
      if (f.weight < 0.5 || n == 3) continue;
      details += (n++ ? " \xC2\xB7 " : "") + html_escape(f.detail);
    }
    h += "<p class=\"spambanner\">\xE2\x9A\xA0 this message looks dangerous: " + details +
         ". Nothing was opened, and it is filed in Junk \xE2\x80\x94 check the sender before acting on it.</p>";
  } else {
    h += "<p class=\"spamnote\">local scan: no strong danger signal (mild signs only).</p>";
  }
}

void attachments(std::string& h, const MsgRow& m, bool local_folder, const std::string& c) {
  if (m.attachments.empty()) return;
  // A copy whose bytes are kept, or whose original a server still holds,
  // gives its attachments; any other (a sent copy without its bytes, in a
  // server's Sent folder too) has only their names.
  const bool local = !m.parts_kept && !m.server_source;
  h += std::string("<p class=\"attach\">attachment") + (m.attachments.size() == 1 ? "" : "s") + ": ";
  // The link's i is the position in m.attachments, which attach_route takes as its index, so this
  // loop must keep the stored order.
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const std::string& name = m.attachments[i];
    if (i) h += " \xC2\xB7 ";
    if (local) {
      h += html_escape(name);
    } else {
      h += "<a class=\"attachlink\" href=\"/mail/attach?msg=" + c + "&i=" + std::to_string(i) + "\">" +
           html_escape(name) + "</a>";
    }
    // The mark comes from the kind recorded for the file, not from the ending of its name: an
    // invoice.pdf recorded as pe is shown as a program. A name without an entry gets no mark.
    for (const auto& [n, magic] : m.attachment_info) {
      if (n != name) continue;
      if (magic == "elf" || magic == "macho" || magic == "pe") h += " <b class=\"warn\">(really a program)</b>";
      if (magic == "ole" || magic == "zip") h += " <span class=\"empty\">(archive/office)</span>";
      break;
    }
  }
  h += local && local_folder ? " \xE2\x80\x94 stored name only, this folder is local"
       : local               ? " \xE2\x80\x94 stored name only, the bytes are not kept here"
       : m.parts_kept ? " \xE2\x80\x94 kept in the sealed store"
                      : " \xE2\x80\x94 fetched from the server on click";
  h += "</p>";
}

}  // namespace

std::vector<std::string_view> page_handlers() { return {kSubmitOnChange, kConfirmDelete}; }

bool is_blank(std::string_view s) { return sorvaline::text::trim(s).empty(); }

namespace {

const char* remote_content_line(bool images_shown, std::size_t held) {
  if (images_shown) return "remote pictures were asked for; they load through this app.";
  if (held > 0) return "remote pictures are held back until you press load images.";
  return "remote content is loaded only when you ask for it.";
}

}  // namespace

// html_shown is set on every call, images_shown only when the HTML view is drawn. The caller must
// therefore give images_shown a value first, because the closing line reads it in the plain view
// too.
std::string render_pane(shell::App& app, const PageData& d, const MsgRow& m, const ReaderArgs& args,
                        bool& html_shown, bool& images_shown) {
  const FolderRow* row = row_of(d.folders, m.coord.z);
  std::string account = row ? row->account : std::string();
  bool local = is_local(row);
  bool has_html = !is_blank(m.html);
  // HTML is the default when the message has any. Only view=plain turns it off; an unknown view
  // value still shows HTML.
  html_shown = has_html && !(args.view && *args.view == "plain");
  std::string c = html_escape(core::coord_str(m.coord));
  std::string fq = d.current ? "?folder=" + std::to_string(*d.current) : std::string();
  std::string farg = args.folder ? std::to_string(*args.folder) : std::string();

  std::string h = "<div class=\"head\"><h1>";
  h += is_blank(m.subject) ? std::string("(no subject)") : html_escape(m.subject);
  h += "</h1><div class=\"addr\">";
  h += is_blank(m.from) ? std::string("(unknown sender)") : html_escape(m.from);
  h += "</div><div class=\"when\">" + html_escape(short_date(m.date));
  h += "</div></div>";

  if (row) {
    std::string lname = sorvaline::text::ascii_lower(row->name);
    if ((lname.find("sent") != std::string::npos || lname.find("draft") != std::string::npos) && !is_blank(m.to)) {
      h += "<div class=\"addr sent-to\">to " + html_escape(m.to);
      if (!is_blank(m.cc)) h += "<br>cc " + html_escape(m.cc);
      h += "</div>";
    }
  }

  // Each action names the message too, so a seat that holds another
  // message by the time the form is sent is refused untouched.
  const std::string ident = "\"><input type=\"hidden\" name=\"ident\" value=\"" + html_escape(d.open_ident);
  // The test for @ comes first, so a sender without one does not cost a read of the address book.
  bool offer_add = m.from.find('@') != std::string::npos && !sender_is_contact(app, m);

  h += "<div class=\"msgacts\"><a class=\"minibtn\" href=\"/mail" + fq +
       "\" title=\"back to the list with nothing open\">\xE2\x86\x90 list</a> ";
  h += "<a class=\"minibtn\" href=\"/mail/compose?reply=" + c +
       "\" title=\"reply to this message \xE2\x80\x94 the sender, subject and quoted text are filled in\">reply</a> ";
  h += "<a class=\"minibtn\" href=\"/mail/compose?fwd=" + c +
       "\" title=\"forward this message \xE2\x80\x94 keeps the original text and its attachments\">fwd</a>";
  if (offer_add) {
    // ident starts by closing the coord value and leaves its own value open, so the text after it
    // must begin with the closing quote and bracket, here and in the forms below.
    h += "<form method=\"post\" action=\"/mail/addressbook\" style=\"display:inline\"><input type=\"hidden\" "
         "name=\"action\" value=\"quickadd\"><input type=\"hidden\" name=\"coord\" value=\"" + c + ident +
         "\"><button class=\"minibtn\" title=\"add the sender to the address book\">+addr</button></form>";
  }
  // Both buttons share one form; the browser sends only the pressed button's value as action.
  h += "<form method=\"post\" action=\"/mail/flag\"><input type=\"hidden\" name=\"coord\" value=\"" + c + ident +
       "\"><button class=\"minibtn\" name=\"action\" value=\"read\" title=\"mark read (also on the server)\">read"
       "</button> <button class=\"minibtn\" name=\"action\" value=\"unread\" title=\"mark unread (also on the "
       "server)\">unread</button></form>";
  h += "<form method=\"post\" action=\"/mail/move\"><input type=\"hidden\" name=\"coord\" value=\"" + c + ident +
       "\"><input type=\"hidden\" name=\"to\" value=\"" + std::to_string(d.archive) +
       "\"><button class=\"minibtn\" title=\"file it away in the local Archive folder\">arch</button></form>";
  h += std::string("<form method=\"post\" action=\"/mail/delete\" onsubmit=\"") + kConfirmDelete +
       "\"><input type=\"hidden\" name=\"coord\" value=\"" + c + ident +
       "\"><button class=\"minibtn\" title=\"delete this message \xE2\x80\x94 the server copy goes too when it lives "
       "there\">del</button></form>";
  // A change of the list sends the form at once, but choosing the preselected Newsletters is no
  // change, so that case needs the button.
  h += "<form method=\"post\" action=\"/mail/move\" title=\"file this message into a folder\"><input type=\"hidden\" "
       "name=\"coord\" value=\"" + c + ident +
       "\"><select name=\"to\" aria-label=\"file this message into a folder\" title=\"Files this message into a "
       "folder of this account: Newsletters is preselected, pick any other folder to move it there instead. Picking "
       "Junk also blocks the sender.\" onchange=\"" + kSubmitOnChange + "\">" +
       file_into_options(d, m, account) +
       "</select><button class=\"minibtn\" title=\"file this message into the folder picked at the left (Newsletters "
       "is the default)\">file</button></form></div>";

  if (auto list = sorvaline::translator::list_meta(m.headers)) {
    h += "<p class=\"listbar\">newsletter \xC2\xB7 " +
         (is_blank(list->name) ? std::string("newsletter") : html_escape(list->name)) +
         "<span class=\"dim\"> \xE2\x80\x94 unsubscribes are managed on the <a href=\"/mail/lists\">lists "
         "page</a></span></p>";
  }
  scan_notes(h, m);
  if (m.spam) {
    // The raw score is compared and the rounded one printed: 0.896 reads as 0.90 and is still
    // called not junk.
    std::string verdict = std::string(m.spam->first >= 0.9 ? "filed as junk" : "not junk") + " \xE2\x80\x94 " +
                          spam_reason(m.spam->second) + " (score " + two_decimals(m.spam->first) +
                          "). Nothing was deleted; junk is a local folder.";
    h += "<p class=\"spamnote\">" + html_escape(verdict) + "</p>";
  }
  std::string base = "/mail?folder=" + farg + "&msg=" + c;
  std::size_t held = 0;
  if (has_html) {
    h += std::string("<div class=\"viewtabs\"><a class=\"") + (html_shown ? "" : "on") + "\" href=\"" + base +
         "&view=plain\">plain text</a><a class=\"" + (html_shown ? "on" : "") + "\" href=\"" + base +
         "&view=html\">full HTML</a></div>";
  }
  if (html_shown) {
    images_shown = args.images;
    // Only what clean returns goes into the page unescaped; m.html itself must not be appended.
    auto cleaned = htmlview::clean(m.html, args.images ? htmlview::Images::load : htmlview::Images::hold);
    h += "<p class=\"viewnote\">HTML view \xE2\x80\x94 pictures load through this app when they are up to 1 MB, "
         "scripts and forms are removed, and links open in your browser.</p>";
    held = cleaned.held;
    if (cleaned.held > 0) {
      // Nothing remote is fetched until the user asks, for this message.
      h += "<p class=\"imgnote\">" + std::to_string(cleaned.held) + " remote picture" +
           (cleaned.held == 1 ? "" : "s") + " held back \xE2\x80\x94 <a class=\"minibtn\" id=\"loadimages\" href=\"" +
           base + "&view=html&images=1\">load images</a></p>";
    }
    h += "<div class=\"htmlemail\">" + cleaned.html + "</div>";
  }
  attachments(h, m, local, c);
  if (!html_shown) {
    h += "<pre class=\"mailbody\">";
    // The order decides: a body typed text/html is not tried as a sealed one, and for other types
    // a body that does not open is shown as stored.
    if (is_blank(m.text)) {
      h += "(empty body \xE2\x80\x94 the sync stores the text part only)";
    } else if (m.content_type == "text/html") {
      h += linkify(m.text);
    } else if (auto opened = relay::open_for_folder(app, m.coord.z, m.text)) {
      h += "<b title=\"this message body arrived sealed; it was opened here with the account's relay key\">sealed "
           "relay \xC2\xB7 opened in this app</b>\n\n" + linkify(*opened);
    } else {
      h += linkify(m.text);
    }
    h += "</pre>";
  }
  // 262143 is 256 * 1024 - 1, so a text of exactly 262144 bytes, the cap itself, already counts as
  // cut. The text part is measured in the HTML view too.
  if (m.text.size() > 262143) {
    h += "<p class=\"empty\">body cut at the 256 KiB cap \xE2\x80\x94 the sync keeps the start of a very large "
         "message.</p>";
  }
  // What this view does with remote content, in words that agree with the
  // "load images" link above: pictures wait for it and load once asked.
  h += std::string("<p class=\"empty\">") + remote_content_line(images_shown, held) + "</p>";
  return h;
}

}  // namespace mail
