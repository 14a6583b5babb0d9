// GET /mail and GET /mail/attach, and the reader's module.
#include <optional>
#include <chrono>

#include <iostream>

#include "atrest/sidecar.h"
#include "shell/stop_pool.h"
#include "base/decimal.h"
#include "sorvaline/text.h"
#include "gateway/respond.h"
#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "mail/oauth.h"
#include "mailsync/jobs.h"
#include "mail/messages.h"
#include "mail/module.h"
#include "mail/reader.h"
#include "sorvaline/sync/actions.h"

namespace mail {
namespace {

// The query's folder: trimmed, an unsigned decimal of at most 8 bits.
std::optional<std::uint8_t> plane_arg(const gateway::Ctx& c) {
  auto v = c.q_opt("folder");
  if (!v) return std::nullopt;
  return base::parse_decimal<std::uint8_t>(sorvaline::text::trim(*v));
}

// Waits for the store lock as long as the page promises (61 tries 60 ms
// apart, 3.6 s), taking it the moment its holder lets go rather than at
// the next try: a sync that lets waiters in between folders does so at once.
bool store_free_soon(shell::App& app) {
  auto g = app.store.lock_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(60 * 60));
  return g && !g->poisoned();
}

void mail_page(gateway::Ctx& c) {
  ReaderArgs args;
  auto folder = plane_arg(c);
  if (folder && *folder <= 254) args.folder = folder;
  if (auto m = c.q_opt("msg")) args.msg = parse_msg(*m);
  args.view = c.q_opt("view");
  if (auto note = c.q_opt("note")) {
    auto err = c.q_opt("err");
    args.note = std::make_pair(*note, err && *err != "0");
  }
  args.images = c.q("images") == "1";
  // A page reached through an action's redirect carries its note; opening
  // it again must not undo what the action did ("mark unread").
  // Marking seen writes the store and the server: only our own pages may.
  if (args.msg && !args.note) {
    if (!c.may_act()) return;
    auto_mark_seen(c.app, *args.msg);
  }
  if (!store_free_soon(c.app)) {
    c.page(store_busy_page());
    return;
  }
  ReaderPage page = render_mail(c.app, args);
  std::string used = c.page_returning(std::move(page.html), page.csp);
  if (auto* st = c.app.modules.find<ReaderState>()) give_back_room(st->room, std::move(used));
  // The opened folder is brought up to date in the background (at most
  // once a minute per folder).
  if (args.folder && *args.folder != 0 && c.app_ref) mailsync::spawn_folder_sync(c.app_ref, *args.folder);
}

void attach_route(gateway::Ctx& c) {
  auto at = parse_msg(c.q("msg"));
  if (!at) return c.refuse(400, "attachment: no message in the link");
  std::uint64_t index = base::parse_decimal<std::uint64_t>(c.q("i")).value_or(0);
  std::optional<ServerLocation> loc;
  std::optional<sorvaline::translator::FetchedPart> local;
  {
    auto store = shell::lock_sound(c.app.store);
    if (!store->get_record(*at)) return c.refuse(404, "attachment: that message is no longer in the store");
    // Bytes kept with the copy answer first: its server original may be gone.
    auto kept = kept_part(*store, *at, index);
    if (!kept) return c.refuse(404, "attachment: " + kept.error());
    if (*kept) local = std::move(**kept);
    // Else fetched where the server holds the message, whatever folder
    // shows it.
    else loc = server_location(*store, *at);
  }
  if (local) return c.req.respond(attachment_response(local->name, local->content_type, std::move(local->bytes)));
  if (!loc)
    return c.refuse(404, "attachment: its bytes are not kept with this copy, and no mail server holds the message, "
                         "so only its name is known");
  if (index > UINT32_MAX) return c.refuse(404, "attachment fetch failed: there is no such attachment");
  // An expired token is renewed before the login.
  auto fresh = fresh_account(c.app, loc->account);
  if (!fresh) return c.refuse(502, "attachment fetch failed: " + fresh.error());
  auto [secret, xoauth2] = mail::secret(*fresh);
  auto settings = sorvaline::sync::server(fresh->host, fresh->port, fresh->user, secret, true, xoauth2);
  if (!fresh->tls) settings.starttls = true;
  auto part = sorvaline::sync::fetch_attachment(settings, loc->spot, static_cast<std::uint32_t>(index));
  if (!part.ok()) {
    if (part.kind() == core::ErrorKind::not_found)
      return c.refuse(404, "attachment: nothing was fetched: " + part.error() +
                               ". The next sync brings this copy up to date.");
    return c.refuse(502, "attachment fetch failed: " + part.error());
  }
  c.req.respond(attachment_response(part->name, part->content_type, std::move(part->bytes)));
}

// The list of the last folder shown, saved for the next start; a failure
// costs that start one read of the folder, nothing else.
void save_listing(shell::App& app, ReaderState& st) {
  std::optional<std::string> text;
  {
    auto store = shell::lock_sound(app.store);
    // The saved number must name writes that are on disk: a crash could
    // otherwise give it to other writes.
    auto flushed = store->flush();
    if (!flushed.ok()) {
      std::cerr << "tovu-contact: the mail list was not saved: " << flushed.error().display() << "\n";
      return;
    }
    text = listing_text(st, *store);
  }
  if (!text) return;
  auto st2 = atrest::write_side_file(app.sidecar_key, shell::join_path(app.data_dir, kListingFile), *text);
  if (!st2.ok()) std::cerr << "tovu-contact: the mail list was not saved: " << st2.error() << "\n";
}

// Takes up the saved list, and from then on keeps it current as part of
// each upload and sync, with room for the page that follows.
void restore_listing(shell::App& app, ReaderState& st) {
  auto file = atrest::read_side_file(app.sidecar_key, shell::join_path(app.data_dir, kListingFile));
  auto store = shell::lock_sound(app.store);
  if (file.state == atrest::SideFileState::opened) (void)take_listing(st, *store, file.text);
  if (auto* mail = app.modules.find<State>())
    mail->written = [&st](const atrest::AtRest& s, std::optional<std::uint8_t> z) { follow_writes(st, s, z); };
}

}  // namespace

void register_reader_routes(gateway::Routes& routes) {
  routes.get("/mail", mail_page);
  routes.get("/mail/attach", attach_route);
}

shell::Module reader_module() {
  auto state = std::make_shared<std::shared_ptr<ReaderState>>();
  shell::Module m;
  m.name = "mail reader";
  m.add_state = [state](shell::ModuleStates& s, const shell::Args&) {
    *state = std::make_shared<ReaderState>();
    s.add(*state);
  };
  m.register_routes = register_reader_routes;
  m.start = [state](const shell::ModuleContext& c) -> core::Status {
    if (*state) {
      (*state)->app = c.app;
      restore_listing(*c.app, **state);
    }
    return core::ok();
  };
  m.stop = [state](core::net::Deadline d) {
    if (!*state) return;
    shell::stop_pool((*state)->seen_pool, d, "mail reader");
    if (auto app = (*state)->app.lock()) save_listing(*app, **state);
  };
  return m;
}

}  // namespace mail
