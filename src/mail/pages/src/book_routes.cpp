// POST /mail/rules and POST /mail/addressbook: the rules list and the
// address book, each action under the store lock, answered with the page
// and its note (quick-add answers 303 to the message it came from).
#include "gateway/readers.h"
#include "gateway/respond.h"
#include "mail/addressbook.h"
#include "mail/folders.h"
#include "mail/pages.h"
#include "mail/messages.h"
#include "mail/predicates.h"
#include "mail/rules.h"
#include "mail/text.h"
#include "mail/route_util.h"
#include "shell/app.h"

namespace mail::pages {
namespace {

using detail::form_get;
using detail::plane_value;

// Answers the form posts for mail rules and for the address book. A handler reads the form,
// applies one action inside a block that holds the store lock, and collects the result in a Note.
// It renders after that block has ended, since the address book page takes the lock itself. Input
// that the form parser refuses is handed to the page as a draft, so the user can correct it.
// Quick-add takes its own path and ends in a redirect instead of a page.
struct Note {
  std::string text;
  bool err = false;
};

// Folds a store operation's status into a note: a failure shows the status's own error text, and
// ok_text is used only on success.
Note outcome(const core::Status& st, std::string ok_text) {
  if (!st) return Note{st.error(), true};
  return Note{std::move(ok_text), false};
}

std::optional<std::uint8_t> folder_arg(const gateway::Ctx& c) {
  auto v = plane_value(c.q("folder"));
  // Zero is treated like a missing folder, so the pages get either no folder or a non-zero one.
  if (v && *v == 0) return std::nullopt;
  return v;
}

void rules_route(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form) return gateway::refuse_read(c.req, form.error());
  const auto folder = folder_arg(c);
  // A form without an action counts as a save. An action other than delete or move also ends in
  // the save branch below.
  const std::string action = form->count("action") ? form_get(*form, "action") : "save";
  Note note;
  std::optional<Rule> refused;
  {
    auto store = shell::lock_sound(c.app.store);
    if (action == "delete") {
      note = outcome(delete_rule(*store, form_get(*form, "id")), "rule removed.");
    } else if (action == "move") {
      note = outcome(move_rule(*store, form_get(*form, "id"), form_get(*form, "dir")), "rule order updated.");
    } else if (auto rule = rule_from_form(*form, rules(*store)); !rule) {
      note = Note{rule.error(), true};
      // Keeps what was typed, although it did not pass as a rule, so the page can show it again.
      refused = draft_rule(*form);
    } else {
      // The folder step below looks at note.err, so it runs only after a successful save. If
      // making the folder fails, the rule stays saved and the note turns into an error that says
      // so.
      note = outcome(save_rule(*store, *rule), "rule saved.");
      // The sync files only into listed folders: a rule naming a folder
      // that does not exist yet gets a local one, else it would never act.
      if (!note.err && !folder_z(*store, rule->folder)) {
        if (auto z = ensure_local(*store, rule->folder); !z)
          note = Note{"rule saved, but its folder could not be made: " + z.error(), true};
      }
    }
  }
  std::optional<std::string> edit;
  // A refused rule takes precedence over an edit key, because both would fill the same form. An
  // empty edit value counts as none.
  if (!refused && form->count("edit") && !form->at("edit").empty()) edit = form->at("edit");
  c.page(render_mail_rules(c.app, folder, edit, refused, PageNote{note.text, note.err}));
}

// Adds the sender of a stored message to the address book. The form supplies just the message's
// coordinate; the sender is read from the store, so a message that has gone gives an error note
// instead of a contact.
void quickadd(gateway::Ctx& c, const Form& form) {
  auto at = parse_msg(form_get(form, "coord"));
  if (!at) return gateway::respond_err(c.req, 400, "bad message coordinate");
  Note note;
  {
    auto store = shell::lock_sound(c.app.store);
    std::optional<std::string> sender;
    // The z part selects which messages to read, and the full coordinate then has to match.
    for (const auto& m : messages(*store, at->z))
      if (m.coord == *at) sender = m.from;
    if (!sender) {
      note = Note{"that message is no longer in the store", true};
    } else if (auto z = find_or_add_zedazur(*store, *sender); !z) {
      note = Note{z.error(), true};
    } else {
      note = Note{z->email + " added to the address book.", false};
    }
  }
  // Rebuilds the address of the message view with the result in its query. With c 7, z 2, y 1 and
  // x 5 it holds folder=2 and msg=7.2.1.5. The note is percent-encoded because it can contain
  // error text or an address.
  gateway::respond_redirect(c.req, "/mail?folder=" + std::to_string(at->z) + "&msg=" + std::to_string(at->c) + "." +
                                       std::to_string(at->z) + "." + std::to_string(at->y) + "." +
                                       std::to_string(at->x) + "&note=" + pct_encode(note.text) +
                                       "&err=" + (note.err ? "1" : "0"));
}

void addressbook_route(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form) return gateway::refuse_read(c.req, form.error());
  const std::string action = form_get(*form, "action");
  // Handled before this function takes the store lock, since quickadd locks the store itself and
  // sends its own answer.
  if (action == "quickadd") return quickadd(c, *form);
  BookView view;
  view.folder = folder_arg(c);
  Note note;
  {
    auto store = shell::lock_sound(c.app.store);
    if (action == "delete-contact") {
      note = outcome(delete_zedazur(*store, form_get(*form, "id")), "contact removed.");
    } else if (action == "delete-list") {
      note = outcome(delete_dist_list(*store, form_get(*form, "id")), "list removed.");
    } else if (action == "save-list") {
      if (auto l = list_from_form(*form, dist_lists(*store)); !l) {
        note = Note{l.error(), true};
        // Only the record kind that was refused is put into the view, so the other form on the
        // page is not affected.
        view.list = draft_list(*form);
      } else {
        note = outcome(save_dist_list(*store, *l), "list " + l->name + " saved.");
      }
    } else if (auto z = zedazur_from_form(*form, contacts(*store)); !z) {
      note = Note{z.error(), true};
      view.contact = draft_zedazur(*form);
    } else {
      note = outcome(save_zedazur(*store, *z), z->email + " saved.");
    }
  }
  view.note = PageNote{note.text, note.err};
  c.page(render_mail_addressbook(c.app, view));
}

}  // namespace

void register_book_routes(gateway::Routes& routes) {
  routes.post("/mail/rules", rules_route);
  routes.post("/mail/addressbook", addressbook_route);
}

}  // namespace mail::pages
