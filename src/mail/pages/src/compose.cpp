// The compose page and the fields it starts from.
#include <string>
#include <tuple>

#include "base/ascii.h"
#include "base/decimal.h"
#include "base/utf8.h"
#include "mail/accounts.h"
#include "mail/drafts.h"
#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/pages.h"
#include "mail/parts.h"
#include "mail/predicates.h"
#include "page_util.h"
#include "shell/locked.h"

namespace mail {
namespace {

using pages::blank;
using pages::esc;

// Builds the compose page and works out the fields it opens with. compose_prefill layers its
// sources in a fixed order: query values, then a stored draft, then a replied-to or forwarded
// message, and last the account's signature. render_mail_compose turns the resulting ComposeFields
// into the form and looks up what the fields merely refer to, such as kept attachments and the
// names of forwarded ones. Both take the store lock in short blocks and copy out what they need,
// so no lock is held while HTML is assembled.
std::string trimmed(std::string_view s) { return std::string(base::trim_unicode(s)); }

std::string account_option(const Account& a, bool selected) {
  // The sender name labels the option, with the account's own name as fallback when it is blank.
  // The angle brackets around the user are added before esc runs, so they show as text and are not
  // read as a tag.
  std::string label = trimmed(a.from_name);
  if (label.empty()) label = a.name;
  return "<option value=\"" + esc(a.id) + "\"" + (selected ? " selected" : "") + ">" + esc(label + " <" + a.user + ">") +
         "</option>";
}

std::string kept_block(const std::vector<DraftAttach>& kept) {
  if (kept.empty()) return {};
  std::string h = "<span class=\"kattnote\">kept with this draft:</span>";
  // Each box is named by the attachment's position, drop0, drop1 and so on, so its meaning depends
  // on the order of the draft's list. Sizes are rounded up to whole KB: 1 byte gives 1, 1024 give
  // 1 and 1025 give 2.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    h += "<label class=\"katt\"><input type=\"checkbox\" name=\"drop" + std::to_string(i) + "\"> " +
         esc(kept[i].name) + " \xC2\xB7 " + std::to_string((kept[i].bytes.size() + 1023) / 1024) + " KB</label>";
  }
  return h;
}

// The row direction of .katt needs !important because the .composewrap label rule is more specific
// and would stack each checkbox above its file name. The auto margin on .att pushes the buttons to
// the far end of the bar.
const char* kComposeStyle =
    "<style>.composewrap{max-width:52rem;margin:0 auto;width:100%}"
    ".formgrid{display:grid;grid-template-columns:repeat(auto-fit,minmax(12rem,1fr));gap:.5rem}"
    ".formgrid label,.composewrap label{display:flex;flex-direction:column;font-size:.8rem;color:var(--dim);gap:.2rem}"
    ".composewrap textarea{min-height:16rem;width:100%}"
    ".sendbar{display:flex;flex-wrap:wrap;gap:.5rem;align-items:center;justify-content:flex-end}"
    ".att{margin-right:auto}.hint{font-size:.78rem;color:var(--dim)}.kattnote{font-size:.8rem;color:var(--dim)}"
    ".katt{display:inline-flex;flex-direction:row!important;gap:.3rem;border:1px dashed var(--line);"
    "border-radius:8px;padding:.15rem .45rem;font-size:.78rem}</style>";

// The forwarded message's attachments, each with the box that leaves it
// out; none when nothing is forwarded.
std::string forward_block(const std::string& coord, const std::vector<std::string>& names, bool kept_here) {
  if (coord.empty()) return {};
  std::string h = "<input type=\"hidden\" name=\"fwd\" value=\"" + esc(coord) + "\">";
  // A forwarded message without attachments still needs its hidden coordinate in the form, so the
  // field is returned without the list of boxes.
  if (names.empty()) return h;
  h += "<span class=\"kattnote\">forwarded with the original (tick to leave out; " +
       std::string(kept_here ? "kept in the sealed store" : "fetched from the server when sent") + "):</span>";
  for (std::size_t i = 0; i < names.size(); ++i)
    h += "<label class=\"katt\"><input type=\"checkbox\" name=\"fdrop" + std::to_string(i) + "\"> " + esc(names[i]) +
         "</label>";
  return h;
}

}  // namespace

// Takes the fields by value because it clears an unusable forward coordinate in its own copy.
std::string render_mail_compose(shell::App& app, ComposeFields f) {
  std::vector<Account> accts;
  std::vector<Zedazur> people;
  std::vector<DistList> lists;
  {
    auto store = shell::lock_sound(app.store);
    accts = accounts(*store);
    std::tie(people, lists) = read_addressbook(*store);
  }
  std::vector<DraftAttach> kept;
  // A blank draft id means a new message, so the store is not asked. If the draft no longer
  // exists, kept stays empty and the form opens without the attachment boxes.
  if (const std::string id = trimmed(f.draft); !id.empty()) {
    auto store = shell::lock_sound(app.store);
    if (auto d = draft_by_id(*store, f.draft)) kept = std::move(d->attachments);
  }
  std::vector<std::string> forwarded;
  bool forwarded_kept = false;
  // A coordinate that parses but has no source keeps its hidden field and simply lists no names.
  // One that does not parse is cleared, and forward_block then writes nothing.
  if (auto at = parse_msg(f.forward)) {
    auto store = shell::lock_sound(app.store);
    if (auto src = parts_source(*store, *at)) {
      forwarded = std::move(src->names);
      forwarded_kept = src->kept.has_value();
    }
  } else {
    f.forward.clear();
  }

  std::string h = gateway::groups_head(app, "mail");
  h += kComposeStyle;
  h += "<div class=\"composewrap\"><p><a href=\"/mail\">\xE2\x86\x90 back to mail</a></p>";
  h += pages::note_box(f.note, "p");
  // This return also protects the code below, which takes the first account and would have
  // undefined behaviour on an empty vector.
  if (accts.empty()) {
    h += "<div class=\"panel\"><h2>new message</h2><p class=\"note\">No account is configured yet \xE2\x80\x94 add one "
         "first, then compose.</p><p><a class=\"minibtn\" href=\"/mail/settings\">mail accounts</a></p></div>"
         "</div></body></html>";
    return h;
  }
  // Points into accts, so that vector must not change until the page is finished. The first
  // account is the default, and stays so when f.account names an id that is not there.
  const Account* sel = &accts.front();
  if (f.account) {
    for (const auto& a : accts)
      if (a.id == *f.account) {
        sel = &a;
        break;
      }
  }
  h += "<div class=\"panel\"><h2>new message</h2><form method=\"post\" action=\"/mail/send\" "
       "enctype=\"multipart/form-data\"><div class=\"formgrid\">";
  h += "<input type=\"hidden\" name=\"draft\" value=\"" + esc(f.draft) + "\">";
  h += "<label>from<select name=\"account\" style=\"width:100%\">";
  // Compares addresses rather than ids, so exactly one option is marked as selected. The loop has
  // to iterate by reference for this to work.
  for (const auto& a : accts) h += account_option(a, &a == sel);
  h += "</select></label>";
  h += "<label>to<input name=\"to\" value=\"" + esc(f.to) +
       "\" required list=\"people\" placeholder=\"one or more addresses, comma separated\"></label>";
  h += "<label>cc<input name=\"cc\" value=\"" + esc(f.cc) + "\" list=\"people\" placeholder=\"optional\"></label>";
  h += "<datalist id=\"people\">";
  for (const auto& z : people) {
    const std::string name = trimmed(z.name);
    // A contact without a name is suggested as the bare address; otherwise the suggestion is the
    // name followed by the address in angle brackets.
    h += "<option value=\"" + esc(name.empty() ? z.email : name + " <" + z.email + ">") + "\">";
  }
  for (const auto& l : lists) {
    // A list without members would expand to no recipient, so it is not suggested.
    if (l.members.empty()) continue;
    h += "<option value=\"" + esc(l.name) + "\" label=\"list, " + std::to_string(l.members.size()) + " member(s)\">";
  }
  h += "</datalist></div>";
  h += "<label>subject<input name=\"subject\" value=\"" + esc(f.subject) + "\" placeholder=\"(no subject)\"></label>";
  h += "<label style=\"margin-top:.55rem\">message<textarea name=\"body\" placeholder=\"write the message\">" +
       esc(f.body) + "</textarea></label>";
  // Both buttons submit the same form. The second one overrides the target through formaction and
  // adds action=save, so the draft handler receives the same fields as sending does.
  h += "<p class=\"sendbar\"><label class=\"att\">attachments <input name=\"attach\" type=\"file\" multiple></label>" +
       kept_block(kept) + forward_block(f.forward, forwarded, forwarded_kept) +
       "<button type=\"submit\">send</button> <button type=\"submit\" formaction=\"/mail/draft\" name=\"action\" "
       "value=\"save\" title=\"keep this text as a draft\">save draft</button> <span class=\"hint\">A copy is filed in "
       "the local Sent folder (its attachments kept with it, sealed); the server side is left to your "
       "provider.</span></p>";
  h += "</form>";
  // An account without an SMTP host of its own is shown with its general host.
  const std::string smtp = blank(sel->smtp_host) ? sel->host : sel->smtp_host;
  h += "<p class=\"hint\">Sending as <b>" + esc(sel->user) + "</b> through <code>" + esc(smtp) + ":" +
       std::to_string(sel->smtp_port) + "</code> (" + esc(sel->smtp_mode) +
       "). Change the SMTP server in <a href=\"/mail/settings\">mail accounts</a>.</p>";
  h += "</div></div></body></html>";
  return h;
}

// Quotes a message for a reply: a line naming date and sender, then each text line behind "> ".
// The two leading newlines leave room above the quote. The text "a\r\nb" becomes "> a\n> b\n", and
// a final newline adds no empty quoted line because the loop stops once nothing is left.
std::string quote_msg(const MsgRow& m) {
  std::string out = "\n\nOn " + m.date + ", " + m.from + " wrote:\n";
  std::string_view t = m.text;
  while (!t.empty()) {
    auto nl = t.find('\n');
    // When no newline is left, nl is npos and substr takes the whole rest; the break below then
    // ends the loop before nl + 1 could wrap round to zero.
    std::string_view line = t.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out += "> ";
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    t.remove_prefix(nl + 1);
  }
  return out;
}

namespace {

// Gives nothing both for a coordinate that does not parse and for a message that is not in the
// store, so callers handle the two alike.
std::optional<MsgRow> stored_message(shell::App& app, std::string_view coord) {
  auto at = parse_msg(coord);
  if (!at) return std::nullopt;
  auto store = shell::lock_sound(app.store);
  for (auto& m : messages(*store, at->z))
    if (m.coord == *at) return std::move(m);
  return std::nullopt;
}

std::string query_value(const std::map<std::string, std::string>& q, const char* key) {
  auto it = q.find(key);
  return it == q.end() ? std::string() : it->second;
}

// Returns the first match and compares case-sensitively, so "reply-to" finds a lower-case key. An
// absent header and an empty one both give an empty string; has_header tells them apart.
std::string header_value(const MsgRow& m, std::string_view name) {
  for (const auto& [k, v] : m.headers)
    if (k == name) return v;
  return {};
}

bool has_header(const MsgRow& m, std::string_view name) {
  for (const auto& [k, v] : m.headers)
    if (k == name) return true;
  return false;
}

}  // namespace

using pages::blank;

ComposeFields compose_prefill(shell::App& app, const std::map<std::string, std::string>& q) {
  ComposeFields f;
  f.to = query_value(q, "to");
  f.cc = query_value(q, "cc");
  f.subject = query_value(q, "subject");
  // The account is settled by precedence: the one named in the query, then the one owning the
  // folder in the query, and further down the draft's own.
  if (auto a = query_value(q, "account"); !a.empty()) {
    f.account = a;
  } else if (auto z = base::parse_decimal<std::uint8_t>(base::trim_unicode(query_value(q, "folder"))); z && *z != 0) {
    auto store = shell::lock_sound(app.store);
    // An unreadable folder table is treated as empty here, so the page still opens and the choice
    // of account falls to the later steps.
    for (const auto& r : folders(*store).value_or({}))
      if (r.index == *z && !blank(r.account)) f.account = r.account;
  }
  if (auto id = query_value(q, "draft"); !id.empty()) {
    std::optional<Draft> d;
    {
      auto store = shell::lock_sound(app.store);
      d = draft_by_id(*store, id);
    }
    if (d) {
      // The id is taken over only when the draft was found. With a stale id the form is a new
      // message and gets a signature like any other.
      f.draft = d->id;
      // Recipients from the query win over the draft's, but a non-blank draft subject replaces the
      // one from the query, and the body comes from the draft.
      if (blank(f.to)) f.to = d->to;
      if (blank(f.cc)) f.cc = d->cc;
      if (!blank(d->subject)) f.subject = d->subject;
      f.body = d->body;
      if (!f.account && !blank(d->account)) f.account = d->account;
    }
  }
  // Decided by whether the reply coordinate parses, not by whether the message exists. A reply to
  // a message that has gone therefore adds nothing and does not fall through to the forward
  // branch.
  const bool replying = parse_msg(query_value(q, "reply")).has_value();
  if (replying) {
    if (auto m = stored_message(app, query_value(q, "reply"))) {
      if (blank(f.to)) f.to = addr_of(has_header(*m, "reply-to") ? header_value(*m, "reply-to") : m->from);
      // A subject that already starts with "re:" in either case is left alone, which avoids a
      // doubled prefix. Forwarding tests for "fwd:" in the same way.
      if (base::ascii_lower(f.subject).rfind("re:", 0) != 0) f.subject = "Re: " + m->subject;
      f.body = quote_msg(*m);
    }
  } else if (auto m = stored_message(app, query_value(q, "fwd"))) {
    f.forward = tovucoords::to_text(m->coord);
    if (base::ascii_lower(f.subject).rfind("fwd:", 0) != 0) f.subject = "Fwd: " + m->subject;
    f.body = "\n\n---------- forwarded message ----------\nfrom: " + m->from + "\ndate: " + m->date +
             "\nsubject: " + m->subject + "\n\n" + m->text;
  }
  std::string signature;
  {
    auto store = shell::lock_sound(app.store);
    auto accts = accounts(*store);
    // Follows the same rule as the compose page, the named account or else the first, so the
    // signature belongs to the sender shown there.
    const Account* signer = accts.empty() ? nullptr : &accts.front();
    for (const auto& a : accts)
      if (f.account && a.id == *f.account) {
        signer = &a;
        break;
      }
    if (signer) signature = std::string(base::trim_unicode_end(signer->signature));
  }
  // A resumed draft is left out because its stored body may already hold the signature, and each
  // resume would add another.
  if (!signature.empty() && f.draft.empty()) {
    const std::string block = "-- \n" + signature;
    // An empty body gets two blank lines to write in and then the block. For a reply or forward
    // the block goes in front, so signature "Ann" gives "-- \nAnn" followed by the quote, whose
    // own leading newlines separate the two.
    f.body = blank(f.body) ? "\n\n" + block : block + f.body;
  }
  return f;
}

}  // namespace mail
