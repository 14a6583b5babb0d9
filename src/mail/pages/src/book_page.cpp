// The address book page: contacts and distribution lists, and the forms
// that add, edit and remove them.
#include "mail/pages.h"
#include "mail/predicates.h"
#include "mail/text.h"
#include "page_util.h"
#include "shell/locked.h"

namespace mail {
namespace {

using pages::esc;

// Builds the address book page as one HTML string: the stored contacts, the stored distribution
// lists, and a form for each kind. render_mail_addressbook copies both tables out of the store
// under its lock and works on the copies from then on. Small helpers turn one record into one list
// item, and form_record decides what each form starts with. Record values pass through esc, or
// through pct_encode when they become a query value, before they enter the markup. The hidden
// action field in each form tells the POST handler which operation is meant.
std::string remove_form(const char* action, const std::string& id) {
  return std::string("<form method=\"post\" action=\"/mail/addressbook\"><input type=\"hidden\" name=\"action\" "
                     "value=\"") +
         action + "\"><input type=\"hidden\" name=\"id\" value=\"" + esc(id) +
         "\"><button class=\"minibtn danger\">remove</button></form>";
}

// The argument may be a contact's address or a distribution list's name, since both end up in the
// compose page's to field. It is percent-encoded because a list name can hold spaces or an
// ampersand, which would otherwise cut the query short.
std::string write_link(const std::string& to) {
  return "<a class=\"minibtn\" href=\"/mail/compose?to=" + pct_encode(to) + "\">write</a>";
}

std::string contact_item(const Zedazur& z) {
  // A blank name is shown as a dash, so the bold line of the item is not left empty; the stored
  // record is unchanged.
  const std::string name = pages::blank(z.name) ? "\xE2\x80\x94" : z.name;
  return "<li><div class=\"txt\"><b>" + esc(name) + "</b><span>" + esc(z.email) + "</span></div>" + write_link(z.email) +
         "<a class=\"minibtn\" href=\"/mail/addressbook?edit=" + esc(z.id) + "\">edit</a>" +
         remove_form("delete-contact", z.id) + "</li>";
}

std::string list_item(const DistList& l) {
  std::string meta = core::count_of(l.members.size(), "member", "members");
  std::string h = "<li><div class=\"txt\"><b>" + esc(l.name) + "</b><span>" + esc(meta);
  // The note is optional, so its separating dot is added together with it and a list without a
  // note ends after the member count.
  if (!pages::blank(l.note)) h += " \xC2\xB7 " + esc(l.note);
  h += "</span></div>" + write_link(l.name) + "<a class=\"minibtn\" href=\"/mail/addressbook?edit-list=" + esc(l.id) +
       "\">edit</a>" + remove_form("delete-list", l.id) + "</li>";
  return h;
}

// The cancel link exists only in edit mode. It leads to the page without an edit key, which brings
// back the empty form, and fq keeps the folder the user came from.
std::string submit_bar(bool editing, const char* add_text, const std::string& fq) {
  std::string h = std::string("<p><button type=\"submit\">") + (editing ? "save changes" : add_text) + "</button>";
  if (editing) h += " <a class=\"minibtn\" href=\"/mail/addressbook" + fq + "\">cancel</a>";
  return h + "</p>";
}

std::string id_field(const std::string& id) {
  // A new record has no id yet, so the field is left out altogether instead of being posted empty.
  return id.empty() ? std::string() : "<input type=\"hidden\" name=\"id\" value=\"" + esc(id) + "\">";
}

// What a form shows: the refused record, else the stored one named by the
// edit key, else an empty one; and whether it is in edit mode.
template <class T>
std::pair<T, bool> form_record(const std::vector<T>& stored, const std::optional<T>& again,
                               const std::optional<std::string>& edit) {
  // Returns a pointer into stored, or null when no record has that id. The callers below copy the
  // record or test the pointer before returning, so it does not outlive the vector.
  auto find = [&](const std::string& id) -> const T* {
    for (const auto& r : stored)
      if (r.id == id) return &r;
    return nullptr;
  };
  // The refused input wins over the edit key, so what the user typed is not replaced by the stored
  // values. Edit mode also needs the id to exist still: a refused record with id 7 is an edit
  // while 7 is stored, and is offered as an addition once 7 has been removed.
  if (again) return {*again, !again->id.empty() && find(again->id)};
  // An edit key that matches no record falls through to the empty record in add mode, so a stale
  // link still gives a usable form.
  if (edit)
    if (const T* r = find(*edit)) return {*r, true};
  return {T{}, false};
}

}  // namespace

std::string render_mail_addressbook(shell::App& app, const BookView& v) {
  std::vector<Zedazur> people;
  std::vector<DistList> lists;
  {
    // Both tables are read under one lock, so they belong to the same state of the store. The
    // block releases the lock before any HTML is built.
    auto store = shell::lock_sound(app.store);
    std::tie(people, lists) = read_addressbook(*store);
  }
  const std::string fq = pages::folder_query(v.folder);
  std::string h = gateway::groups_head(app, "mail");
  h += "<style>.app{max-width:none;padding:10px 12px;gap:10px}.ablist{list-style:none;padding:0;margin:0}"
       ".ablist li{display:flex;align-items:center;gap:.5rem;padding:.45rem .3rem;border-bottom:1px solid var(--line)}"
       ".ablist li:last-child{border-bottom:none}.ablist .txt{flex:1;min-width:0}.ablist .txt b{font-weight:600}"
       ".ablist .txt span{display:block;color:var(--dim);font-size:.8rem;overflow-wrap:anywhere}"
       ".ablist form{margin:0}</style>";
  h += "<div class=\"app\"><p><a class=\"back\" href=\"/mail" + fq + "\">\xE2\x86\x90 back to mail</a></p>";
  h += pages::note_box(v.note, "div");
  h += "<h1>address book</h1><p class=\"note\">Contacts are offered as you type in the compose <i>to</i> and <i>cc</i> fields. A <b>distribution list</b> is a "
       "named group: type its name in the compose <i>to</i> or <i>cc</i> field (or <code>list:Name</code>) and it "
       "expands to its members when the message is sent.</p>";
  h += "<div class=\"panel\"><h2>contacts <span class=\"cnt\">" + std::to_string(people.size()) + "</span></h2>";
  if (people.empty()) {
    h += "<p class=\"empty\">no contacts yet.</p>";
  } else {
    h += "<ul class=\"ablist\">";
    for (const auto& z : people) h += contact_item(z);
    h += "</ul>";
  }
  h += "</div><div class=\"panel\"><h2>distribution lists <span class=\"cnt\">" + std::to_string(lists.size()) +
       "</span></h2>";
  if (lists.empty()) {
    h += "<p class=\"empty\">no lists yet.</p>";
  } else {
    h += "<ul class=\"ablist\">";
    for (const auto& l : lists) h += list_item(l);
    h += "</ul>";
  }
  h += "</div>";

  // The contact form and the list form are resolved separately, each from its own refused record
  // and edit key, so a refused list leaves the contact form as it was.
  auto [z, z_edit] = form_record(people, v.contact, v.edit);
  h += "<div class=\"panel\"><h2>" + std::string(z_edit ? "edit contact" : "add a contact") +
       "</h2><form method=\"post\" action=\"/mail/addressbook" + fq +
       "\"><input type=\"hidden\" name=\"action\" value=\"save-contact\">" + id_field(z.id) +
       "<div class=\"formgrid\"><label>name<input name=\"name\" value=\"" + esc(z.name) +
       "\" maxlength=\"60\" placeholder=\"Ann Example\"></label><label>address<input name=\"email\" value=\"" +
       esc(z.email) + "\" required placeholder=\"ann@example.org\"></label></div>" +
       submit_bar(z_edit, "add contact", fq) + "</form></div>";

  auto [l, l_edit] = form_record(lists, v.list, v.edit_list);
  std::string members;
  // Joins the members with newlines and puts none before the first, so members a, b and c fill
  // three lines of the textarea. The text is escaped once, after joining.
  for (std::size_t i = 0; i < l.members.size(); ++i) members += (i ? "\n" : "") + l.members[i];
  h += "<div class=\"panel\"><h2>" + std::string(l_edit ? "edit distribution list" : "add a distribution list") +
       "</h2><form method=\"post\" action=\"/mail/addressbook" + fq +
       "\"><input type=\"hidden\" name=\"action\" value=\"save-list\">" + id_field(l.id) +
       "<div class=\"formgrid\"><label>name<input name=\"name\" value=\"" + esc(l.name) +
       "\" maxlength=\"40\" placeholder=\"Team\"></label><label>note<input name=\"note\" value=\"" + esc(l.note) +
       "\" maxlength=\"60\" placeholder=\"optional\"></label></div><label style=\"display:block;margin-top:.45rem\">"
       "members (one address per line, or comma separated)<textarea name=\"members\" rows=\"4\" style=\"width:100%;"
       "background:var(--panel2);color:var(--ink)\">" +
       esc(members) + "</textarea></label>" + submit_bar(l_edit, "add list", fq) + "</form></div>";
  h += "</div></body></html>";
  return h;
}

}  // namespace mail
