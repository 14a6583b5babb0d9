// POST /mail/flag, /mail/move, /mail/delete, /mail/spam and /mail/block:
// the server side of an action through the engine's one-shot IMAP calls,
// the store side through mail/actions.h, and a 303 back to the reader with
// the note. A form may name the message by its identity as well as its
// seat; a seat that now holds another message is refused untouched. Every
// server step acts where the server holds the message (its source folder,
// UIDVALIDITY and uid), not in the folder that shows it; a copy that no
// longer names its message there is refused with nothing changed.
#include <chrono>
#include <iostream>
#include <set>

#include "base/debug_form.h"
#include "gateway/readers.h"
#include "gateway/respond.h"
#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/module.h"
#include "mail/addressbook.h"
#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/oauth.h"
#include "mail/retention.h"
#include "mail/text.h"
#include "mail/route_util.h"
#include "shell/app.h"
#include "sorvaline/sync/account_sync.h"
#include "sorvaline/imap/mailbox_name.h"
#include "sorvaline/sync/actions.h"
#include "sorvaline/text.h"

namespace mail::detail {
namespace {

using sorvaline::text::ascii_iequals;
namespace sync = sorvaline::sync;

constexpr char kDash[] = " \xE2\x80\x94 ";

std::string coord_text(const Czyx& at) {
  return std::to_string(at.c) + "." + std::to_string(at.z) + "." + std::to_string(at.y) + "." + std::to_string(at.x);
}

// The folder of a plane as the actions see it: its name, and its account
// only when it is a server folder (a Local row of an account is local).
struct Place {
  std::string name;
  std::optional<std::string> account;
};

// A folder table that cannot be read is its error: an action does not take
// a server folder for a local one (or none) because its row is unreadable.
core::Result<std::optional<Place>> place_of(const atrest::AtRest& store, std::uint8_t z) {
  auto listed = folders(store);
  if (!listed) return listed.take_error();
  for (const auto& r : *listed) {
    if (r.index != z) continue;
    Place p{r.name, std::nullopt};
    if (server_plane(store, z)) p.account = r.account;
    return std::optional<Place>(std::move(p));
  }
  return std::optional<Place>();
}

std::optional<Account> account_of(const std::vector<Account>& all, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  for (const auto& a : all)
    if (a.id == *id) return a;
  return std::nullopt;
}

std::string sender_of(const atrest::AtRest& store, const Czyx& at) {
  auto rec = store.get_record(at);
  if (!rec) return {};
  json body = json::parse(atrest::to_string(rec->second), nullptr, false);
  auto it = body.is_object() ? body.find("from") : body.end();
  return body.is_object() && it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void redirect(gateway::Ctx& c, std::uint8_t folder, std::optional<Czyx> msg, const std::string& note,
              std::optional<bool> err) {
  std::string loc = "/mail?folder=" + std::to_string(folder);
  if (msg) loc += "&msg=" + coord_text(*msg);
  loc += "&note=" + pct_encode(note);
  if (err) loc += *err ? "&err=1" : "&err=0";
  gateway::respond_redirect(c.req, loc);
}

std::string unknown_action(const std::string& action) {
  return "unknown action " + base::debug_quote(action) + "; nothing was changed";
}

// A server step that found its message gone from where the copy says it
// is (folder renamed or removed, renumbered, or the uid no longer there):
// the action is refused, with nothing changed here or there.
template <class R>
bool gone_there(const R& r) {
  return !r && r.kind() == core::ErrorKind::not_found;
}

std::string refused_note(const std::string& error) {
  return "nothing was changed: " + error + ". The next sync brings this copy up to date.";
}

bool junk_name(std::string_view name) { return ascii_iequals(name, "junk") || ascii_iequals(name, "spam"); }

// The reminder a filing by hand leaves: a blocked sender for Junk, a rule
// for Newsletters.
core::Result<bool> remind(atrest::AtRest& store, const std::string& sender, const std::string& target) {
  if (junk_name(target)) return remember_blocked_sender(store, sender);
  return remember_newsletter_sender(store, sender, target);
}

// A form that is unreadable or carries a field longer than any action form
// sends is refused before anything else.
std::optional<Form> action_form(gateway::Ctx& c) {
  auto form = gateway::read_form(c.req);
  if (!form) {
    gateway::refuse_read(c.req, form.error());
    return std::nullopt;
  }
  if (over_long(*form)) {
    gateway::respond_err(c.req, 400, "a form field is longer than this form allows; nothing was changed");
    return std::nullopt;
  }
  return std::move(*form);
}

void flag_route(gateway::Ctx& c) {
  auto form = action_form(c);
  if (!form) return;
  auto at = parse_msg(form_get(*form, "coord"));
  if (!at) return gateway::respond_err(c.req, 400, "no message given");
  const std::string action = form_get(*form, "action");
  if (action != "read" && action != "unread" && form->count("action"))
    return redirect(c, at->z, at, unknown_action(action), true);
  const bool seen = action == "read";
  // After "unread" the pane is not opened again: an opened message is
  // marked read, which would undo the action at once, on the server too.
  const std::optional<Czyx> shown = seen ? at : std::nullopt;

  std::string note = seen ? "marked read" : "marked unread";
  std::optional<std::string> failed, refused;
  refresh_message_owner(c.app, *at);
  {
    // One hold: the server is told first, at the message's own place
    // there, and the seat checked is the seat written; the server call is
    // bounded.
    auto store = shell::lock_sound(c.app.store);
    auto st = check_ident(*store, *at, form_get(*form, "ident"));
    if (st && !store->get_record(*at)) st = core::fail("that message is no longer in the store");
    auto loc = st ? server_location(*store, *at) : std::nullopt;
    core::Status pushed = core::ok();
    if (loc) pushed = sync::set_seen(bounded_server(loc->account), loc->spot, seen);
    if (!st) {
      failed = st.error();
    } else if (gone_there(pushed)) {
      refused = refused_note(pushed.error());
    } else {
      note += !loc     ? std::string(kDash) + "local folder, nothing to push"
              : pushed ? std::string(kDash) + "the server has it too"
                       : std::string(kDash) + "local only; the server said: " + pushed.error();
      if (auto saved = set_msg_seen(*store, *at, seen); !saved) failed = saved.error();
    }
  }
  if (refused) return redirect(c, at->z, std::nullopt, *refused, true);
  if (failed) return redirect(c, at->z, shown, "could not save the read state: " + *failed, true);
  redirect(c, at->z, shown, note, std::nullopt);
}

void delete_route(gateway::Ctx& c) {
  auto form = action_form(c);
  if (!form) return;
  auto at = parse_msg(form_get(*form, "coord"));
  if (!at) return gateway::respond_err(c.req, 400, "no message given");
  std::string note = "deleted from the sealed store.";
  bool err = false;
  refresh_message_owner(c.app, *at);
  {
    // One hold: the seat checked is the seat removed, and the server call
    // under it is bounded.
    auto store = shell::lock_sound(c.app.store);
    if (store->get_record(*at)) {
      if (auto st = check_ident(*store, *at, form_get(*form, "ident")); !st)
        return redirect(c, at->z, std::nullopt, st.error(), true);
    }
    // A folder table that cannot be read leaves it unknown whether the
    // folder is still there: nothing is removed on that guess.
    if (auto placed = place_of(*store, at->z); !placed)
      return redirect(c, at->z, std::nullopt, "nothing was deleted: " + placed.error(), true);
    // Wherever it is shown, a message the server holds is deleted there,
    // at its own place: otherwise the next sync would bring it back.
    if (auto loc = server_location(*store, *at)) {
      if (auto st = sync::server_delete(bounded_server(loc->account), loc->spot); !st) {
        if (gone_there(st)) return redirect(c, at->z, std::nullopt, refused_note(st.error()), true);
        return gateway::respond_err(c.req, 502,
                                    "could not delete on the server: " + st.error() + " (the copy is still here)");
      }
      note = "deleted \xE2\x80\x94 removed from the server too.";
    }
    if (auto st = remove_record(*store, *at); !st) {
      note += " store: " + st.error();
      err = true;
    }
  }
  redirect(c, at->z, std::nullopt, note, err ? std::optional<bool>(true) : std::nullopt);
}

// A "sel" value: the seat, optionally followed by "/" and the identity.
struct Named {
  Czyx at;
  std::string ident;
};

std::optional<Named> named(std::string_view value) {
  std::size_t slash = value.find('/');
  auto at = parse_msg(value.substr(0, slash));
  if (!at) return std::nullopt;
  return Named{*at, slash == std::string_view::npos ? std::string() : std::string(value.substr(slash + 1))};
}

// The bytes of the original's attachments, fetched before anything moves:
// the store must give back all that the server held. Without any to fetch
// the original's spot is still checked: nothing is filed on a stale one.
core::Result<std::vector<sync::FetchedPart>> original_parts(const atrest::AtRest& store, const Czyx& at,
                                                            const ServerLocation& loc) {
  if (!lists_attachments(store, at)) {
    CORE_TRY(sync::check_spot(bounded_server(loc.account), loc.spot));
    return std::vector<sync::FetchedPart>{};
  }
  auto parts = sync::fetch_parts(bounded_server(loc.account), loc.spot);
  if (!parts)
    return core::fail(parts.kind(), "its attachments could not be fetched to keep them here (" + parts.error() + ")");
  return parts;
}

// A server message filed into a local folder: its copy (attachments
// included) made durable with the original's pending delete, then the
// original deleted on the server, where it is (its source folder, not the
// plane it is shown in). Gives the copy's seat, and whether the server has
// deleted the original yet (otherwise the next sync does).
struct FiledHere {
  Czyx at;
  core::Status server;
};
core::Result<FiledHere> file_here(atrest::AtRest& store, const Czyx& at, std::uint8_t to, const ServerLocation& loc) {
  auto parts = original_parts(store, at, loc);
  if (!parts) return parts.take_error();
  const auto original = original_of(store, at, loc.account, loc.spot.folder, loc.spot.uid);
  auto copy = copy_to_local(store, at, to, *parts, original);
  if (!copy) return copy.take_error();
  FiledHere out{*copy, sync::server_delete(bounded_server(loc.account), loc.spot)};
  if (out.server) {
    if (auto st = finish_local_move(store, original); !st)
      std::cerr << "tovu-contact: a finished move was not saved (the next sync finishes it): " << st.error() << "\n";
  }
  return out;
}

// What a note says is on disk before the note is given.
void durable(atrest::AtRest& store, std::string& note, bool& err) {
  if (auto st = store.flush(); !st) {
    note += " The store could not make this durable: " + st.error().display();
    err = true;
  }
}

struct MoveCtx {
  gateway::Ctx& c;
  atrest::AtRest& store;
  std::uint8_t to;
  Place target;
};

void move_single(MoveCtx& m, const Named& n) {
  auto& store = m.store;
  const Czyx at = n.at;
  auto source = place_of(store, at.z).value_or(std::nullopt);  // the route read the table
  if (!source) return gateway::respond_err(m.c.req, 400, "that folder is no longer in the store");
  const std::string sender = sender_of(store, at);
  if (!store.get_record(at))
    return redirect(m.c, m.to, std::nullopt,
                    "that message is no longer there \xE2\x80\x94 it may already have been filed.", std::nullopt);
  if (auto st = check_ident(store, at, n.ident); !st) return redirect(m.c, at.z, std::nullopt, st.error(), true);
  if (m.to == at.z) return redirect(m.c, at.z, at, "already in that folder", std::nullopt);

  const std::string& T = m.target.name;  // the server's name, for its commands
  const std::string shown = sorvaline::imap::display_mailbox_name(T);
  std::string note;
  bool err = false;
  std::uint8_t plane = at.z;
  auto store_move = [&](const std::string& ok_note) {
    auto moved = move_message(store, at, m.to);
    if (!moved) {
      note = "could not move the message: " + moved.error();
      err = true;
      return false;
    }
    note = ok_note;
    plane = m.to;
    return true;
  };
  // The server side acts where the message is on its server, whatever
  // folder it is shown in.
  const auto loc = server_location(store, at);
  if (!loc && source->account && !m.target.account) {
    std::cerr << "tovu-contact: move " << coord_text(at) << " -> z" << int(m.to) << ": no server location\n";
    store_move("moved to " + shown + kDash + "this copy had no server id, so the original was left on the server.");
    err = true;
  } else if (!loc) {
    store_move("moved to " + shown);
  } else if (!m.target.account) {
    auto filed = file_here(store, at, m.to, *loc);
    if (gone_there(filed)) return redirect(m.c, at.z, std::nullopt, refused_note(filed.error()), true);
    if (!filed) {
      note = "not moved, the original stays on the server: " + filed.error();
      err = true;
    } else if (!filed->server) {
      note = "moved to " + shown + kDash + "the server did not remove the original yet (" + filed->server.error() +
             "); the next sync removes it there.";
      err = true;
      plane = m.to;
    } else {
      note = "moved to " + shown + kDash + "removed from the server, this copy stays in the sealed store.";
      plane = m.to;
    }
  } else if (*m.target.account != loc->account.id) {
    return redirect(m.c, at.z, at, "moving between two different accounts is not supported yet", std::nullopt);
  } else if (T == loc->spot.folder) {
    // Filed elsewhere here while the server keeps it in that very folder.
    store_move("moved to " + shown);
  } else if (auto st = sync::server_move_to(bounded_server(loc->account), loc->spot, T); !st) {
    if (gone_there(st)) return redirect(m.c, at.z, std::nullopt, refused_note(st.error()), true);
    note = "move failed on the server: " + st.error();
    err = true;
  } else {
    (void)remove_record(store, at);
    note = "moved to " + shown + " on the server" + kDash + "the list shows it after the next sync.";
  }
  if (!err && !sender.empty()) {
    auto r = remind(store, sender, T);
    if (!r) note += " The reminder could not be saved: " + r.error();
    else if (*r) note += " Mail from " + from_addr(sender) + " now goes to " + shown + " too.";
  }
  durable(store, note, err);
  redirect(m.c, plane, std::nullopt, note, err ? std::optional<bool>(true) : std::nullopt);
}

void move_batch(MoveCtx& m, const std::vector<Named>& picked) {
  auto& store = m.store;
  const std::string& T = m.target.name;  // the server's name, for its commands
  std::uint64_t moved = 0, failed = 0, kept = 0, left = 0;
  for (const auto& n : picked) {
    const Czyx at = n.at;
    if (!store.get_record(at)) continue;
    auto source = place_of(store, at.z).value_or(std::nullopt);
    if (!source || !check_ident(store, at, n.ident)) {
      ++failed;
      continue;
    }
    const std::string sender = sender_of(store, at);
    const auto loc = server_location(store, at);
    auto store_move = [&] { return move_message(store, at, m.to); };
    if (!loc) {
      // Without a server id the copy is filed and the original left alone.
      if (!store_move()) {
        ++failed;
      } else {
        ++moved;
        if (source->account && !m.target.account) ++left;
      }
    } else if (!m.target.account) {
      // One no longer where the copy says is left alone.
      if (auto filed = file_here(store, at, m.to, *loc); !filed) {
        ++failed;
      } else {
        ++moved;
        if (!filed->server) ++kept;
      }
    } else if (*m.target.account != loc->account.id) {
      ++failed;
    } else if (at.z == m.to) {
      ++moved;
    } else if (T == loc->spot.folder) {
      store_move() ? ++moved : ++failed;
    } else {
      // The copy follows its message: the server's new uid when it names
      // it, else the copy goes and the next sync brings the message back.
      auto server = sync::server_move_to(bounded_server(loc->account), loc->spot, T);
      if (server && *server) {
        const auto& to = **server;
        bool ok = reseat_source(store, at, T, to.uidvalidity, to.uid).ok() && store_move().ok();
        if (!ok) (void)remove_record(store, at);
        ++moved;
      } else if (server) {
        (void)remove_record(store, at);
        ++moved;
      } else {
        // Not moved on the server: the copy stays with its message.
        ++failed;
      }
    }
    if (!sender.empty()) (void)remind(store, sender, T);
  }
  std::string note;
  if (moved == 0 && failed == 0) {
    note = "nothing to file \xE2\x80\x94 the checked messages had already left their folders.";
  } else {
    note = "filed " + std::to_string(moved) + " message(s) into " + sorvaline::imap::display_mailbox_name(T);
    if (kept)
      note += std::string(kDash) + std::to_string(kept) +
              " still on the server too (it did not remove them yet; the next sync does)";
    if (left)
      note += std::string(kDash) + std::to_string(left) + " left on the server too (these copies had no server id)";
    if (failed) note += " \xC2\xB7 " + std::to_string(failed) + " could not be moved";
  }
  bool err = failed != 0;
  durable(store, note, err);
  redirect(m.c, m.to, std::nullopt, note, err);
}

void move_route(gateway::Ctx& c) {
  auto pairs = gateway::read_form_multi(c.req);
  if (!pairs) return gateway::refuse_read(c.req, pairs.error());
  Form form;
  std::vector<Named> picked;
  for (const auto& [k, v] : *pairs) {
    form[k] = v;
    if (k.size() > 1024 || v.size() > 1024)
      return gateway::respond_err(c.req, 400, "a form field is longer than this form allows; nothing was changed");
  }
  auto to = plane_value(form_get(form, "to"));
  if (!to) return gateway::respond_err(c.req, 400, "no destination folder given");
  for (const auto& [k, v] : *pairs) {
    if (k != "sel") continue;
    if (auto n = named(v)) picked.push_back(*n);
  }
  std::optional<Named> single;
  if (picked.empty()) {
    auto at = parse_msg(form_get(form, "coord"));
    if (!at) return gateway::respond_err(c.req, 400, "no message given");
    single = Named{*at, form_get(form, "ident")};
  }
  // Tokens renewed first: the server calls below run under the store lock.
  std::set<std::uint8_t> sources;
  for (const auto& n : picked) sources.insert(n.at.z);
  if (single) sources.insert(single->at.z);
  for (std::uint8_t z : sources) refresh_folder_owner(c.app, z);
  if (single) refresh_message_owner(c.app, single->at);
  // One hold from the first lookup to the note, across the bounded server
  // calls, so no sync reseats a message in between.
  auto store = shell::lock_sound(c.app.store);
  auto placed = place_of(*store, *to);
  if (!placed)
    return redirect(c, single ? single->at.z : picked.front().at.z, std::nullopt,
                    "nothing was moved: " + placed.error(), true);
  auto& target = *placed;
  if (!target) return gateway::respond_err(c.req, 400, "that folder is no longer in the store");
  MoveCtx m{c, *store, *to, *target};
  if (single) move_single(m, *single);
  else move_batch(m, picked);
}

// The name of the listed folder on plane z ("" when none).
std::string folder_name(const atrest::AtRest& store, std::uint8_t z) {
  auto place = place_of(store, z).value_or(std::nullopt);
  return place ? place->name : std::string();
}

// The account's INBOX on its server.
std::optional<std::uint8_t> server_inbox_for(const atrest::AtRest& store, const std::string& account) {
  for (const auto& r : folders(store).value_or({}))
    if (r.account == account && server_plane(store, r.index) && ascii_iequals(r.name, "INBOX")) return r.index;
  return std::nullopt;
}

// Where a verdict sends a server message on its own server, judged by
// where the server holds it (not the folder it is shown in): junk into the
// account's Junk there, not junk out of it into the INBOX. None: no server
// move (it is there already, or the account has no such folder).
std::optional<std::uint8_t> server_verdict_target(const atrest::AtRest& store, const ServerLocation& loc, bool junk) {
  auto junk_z = server_junk_for(store, loc.account.id);
  const bool in_junk = junk_z && folder_name(store, *junk_z) == loc.spot.folder;
  if (junk) return in_junk ? std::nullopt : junk_z;
  if (!in_junk) return std::nullopt;
  return server_inbox_for(store, loc.account.id);
}

// The verdict on a server message whose folder changes on the server: the
// server move first; only after it the model learns and the verdict is
// stored, on the copy that now stands for the message's new place (or,
// when the server names no new uid, the copy goes and the next sync brings
// the message back there).
core::Result<Czyx> verdict_on_server(atrest::AtRest& store, const Czyx& at, const ServerLocation& loc,
                                     std::uint8_t to, bool junk) {
  const std::string target = folder_name(store, to);
  auto moved = sync::server_move_to(bounded_server(loc.account), loc.spot, target);
  if (!moved) {
    if (gone_there(moved)) return core::fail(core::ErrorKind::not_found, refused_note(moved.error()));
    return core::fail("the server did not move it to " + target + ", so nothing was changed: " + moved.error());
  }
  if (*moved && reseat_source(store, at, target, (*moved)->uidvalidity, (*moved)->uid)) {
    if (auto filed = move_message(store, at, to)) {
      CORE_TRY(record_verdict(store, *filed, junk));
      return filed;
    }
  }
  CORE_TRY(record_verdict(store, at, junk));
  (void)remove_record(store, at);
  return Czyx{70, to, 0, 0};
}

// The verdict on a message the server already holds where the verdict
// wants it (a copy filed into Junk here that is in the server's INBOX, or
// one in the server's Junk): the copy joins the folder that shows it.
core::Result<Czyx> verdict_in_place(atrest::AtRest& store, const Czyx& at, const ServerLocation& loc, bool junk) {
  // Nothing moves on the server, but a copy no longer standing for its
  // message there is refused like any other action on it.
  if (auto st = sync::check_spot(bounded_server(loc.account), loc.spot); gone_there(st))
    return core::fail(core::ErrorKind::not_found, refused_note(st.error()));
  auto home = server_home(store, at);
  if (!home)
    return core::fail(core::ErrorKind::not_found,
                      refused_note("the server folder " + loc.spot.folder + " that holds this message is no longer listed"));
  auto filed = move_message(store, at, home->first);
  if (!filed) return filed;
  CORE_TRY(record_verdict(store, *filed, junk));
  return filed;
}

void spam_route(gateway::Ctx& c) {
  auto form = action_form(c);
  if (!form) return;
  auto at = parse_msg(form_get(*form, "coord"));
  if (!at) return gateway::respond_err(c.req, 400, "no message given");
  const std::string action = form_get(*form, "action");
  if (form->count("action") && action != "spam" && action != "ham" && action != "notspam")
    return redirect(c, at->z, std::nullopt, unknown_action(action), true);
  const bool junk = action == "spam";
  core::Result<Czyx> filed = core::fail("");
  std::string name = "the store";
  bool on_server = false;
  refresh_message_owner(c.app, *at);  // a server move may run under the store lock
  {
    auto store = shell::lock_sound(c.app.store);
    const auto loc = server_location(*store, *at);
    const auto to = loc ? server_verdict_target(*store, *loc, junk) : std::nullopt;
    if (auto st = check_ident(*store, *at, form_get(*form, "ident")); !st) {
      filed = st.take_error();
    } else if (!store->get_record(*at)) {
      filed = core::fail("that message is no longer in the store");
    } else if (to) {
      on_server = true;
      filed = verdict_on_server(*store, *at, *loc, *to, junk);
    } else if (loc && (!junk || server_junk_for(*store, loc->account.id))) {
      // Already where the verdict would put it on its server.
      filed = verdict_in_place(*store, *at, *loc, junk);
    } else {
      filed = mark_spam(*store, *at, junk);
    }
    if (filed) {
      if (auto place = place_of(*store, filed->z).value_or(std::nullopt))
        name = sorvaline::imap::display_mailbox_name(place->name);
    }
  }
  if (!filed) {
    if (gone_there(filed)) return redirect(c, at->z, std::nullopt, filed.error(), true);
    return redirect(c, at->z, std::nullopt, "could not mark the message: " + filed.error(), true);
  }
  std::string note;
  if (on_server)
    note = (junk ? "marked as junk and moved to " : "marked as not junk \xE2\x80\x94 moved to ") + name +
           " on the server. The local model learned from it.";
  else
    note = junk ? "marked as junk and filed in " + name +
                      ". The local model learned from it \xE2\x80\x94 this is why junk is a local folder, "
                      "nothing was deleted."
                : "marked as not junk \xE2\x80\x94 kept in " + name + ". The local model learned from it.";
  redirect(c, filed->z, std::nullopt, note, std::nullopt);
}

void block_route(gateway::Ctx& c) {
  auto form = action_form(c);
  if (!form) return;
  auto at = parse_msg(form_get(*form, "coord"));
  if (!at) return gateway::respond_err(c.req, 400, "block: no message in the request");
  const std::string action = form_get(*form, "action");
  if (form->count("action") && action != "block" && action != "allow")
    return redirect(c, at->z, at, unknown_action(action), true);
  const bool block = !form->count("action") || action == "block";
  std::string note;
  bool err = false;
  if (block) refresh_message_owner(c.app, *at);  // the moves and the sync below run under the store lock
  {
    auto store = shell::lock_sound(c.app.store);
    // The account that holds the message on its server syncs afterwards.
    auto owner_loc = server_location(*store, *at);
    auto mover = [](const ServerLocation& loc, const std::string& target) {
      return sync::server_move_to(bounded_server(loc.account), loc.spot, target);
    };
    core::Result<SenderPolicy> done = core::fail("");
    if (auto st = check_ident(*store, *at, form_get(*form, "ident")); !st) done = st.take_error();
    else if (block && owner_loc && gone_there(st = sync::check_spot(bounded_server(owner_loc->account), owner_loc->spot)))
      return redirect(c, at->z, at, refused_note(st.error()), true);
    else done = set_sender_policy(*store, *at, block, mover);
    if (!done) {
      note = "block failed: " + done.error();
      err = true;
    } else if (!block) {
      note = done->address + " is allowed" + kDash + "its mail never goes to Junk.";
    } else {
      std::string sync_part;
      auto place = place_of(*store, at->z).value_or(std::nullopt);
      auto owner = owner_loc ? std::optional<Account>(owner_loc->account)
                             : place ? account_of(accounts(*store), place->account) : std::nullopt;
      if (owner) {
        // The account's mail is filed again by the new list at once; the
        // connection is bounded like every call under the store lock.
        sync::SyncRequest req;
        req.account = owner->id;
        req.trace_prefix = "tovu-contact: ";
        req.server = bounded_server(*owner);
        req.server.command_timeout = std::chrono::seconds(120);  // a FETCH of many messages
        std::uint64_t keep = retention_keep(*store);
        req.keep = keep == 0 ? 50 : keep;
        auto out = sync::sync_account(*store, req, [](const std::string&) {});
        after_writes(c.app, *store);
        // The block stands either way; a run that could not refile the
        // mail, or some folder of it, makes the note an error.
        err = !out || !out->failed.empty();
        if (!out) {
          sync_part = " sync failed: " + out.error();
        } else {
          std::string part = "synced " + std::to_string(out->stored) + " message(s)";
          if (!out->failed.empty()) part = "sync failed for " + sync::failed_folders(out->failed) + "; " + part;
          if (auto replaced = sync::replaced_note(*out); !replaced.empty()) part += "; " + replaced;
          sync_part = " " + part + ".";
        }
      }
      note = "blocked " + done->address + kDash + std::to_string(done->filed) + " message(s) filed in Junk." + sync_part;
      if (done->failed) {
        note += " " + std::to_string(done->failed) + " could not be moved into Junk on the server.";
        err = true;
      }
    }
  }
  redirect(c, at->z, at, note, err ? std::optional<bool>(true) : std::nullopt);
}

}  // namespace

void register_action_routes(gateway::Routes& routes) {
  routes.post("/mail/flag", flag_route);
  routes.post("/mail/move", move_route);
  routes.post("/mail/delete", delete_route);
  routes.post("/mail/spam", spam_route);
  routes.post("/mail/block", block_route);
}

}  // namespace mail::detail
