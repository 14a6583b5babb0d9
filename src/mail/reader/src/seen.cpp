#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "mail/oauth.h"
#include "mail/reader.h"
#include "sorvaline/sync/actions.h"

namespace mail {
namespace {

using nlohmann::json;

// The message's JSON when it is stored and unread ("flags" an array of
// texts none of which contains "Seen").
std::optional<json> unread_body(const atrest::AtRest& store, const tovucoords::Czyx& at) {
  auto rec = store.get_record(at);
  if (!rec) return std::nullopt;
  json body = json::parse(rec->second.begin(), rec->second.end(), nullptr, false);
  if (!body.is_object()) return std::nullopt;
  auto flags = body.find(msg_key::kFlags);
  if (flags == body.end() || !flags->is_array()) return std::nullopt;
  for (const auto& f : *flags) {
    if (!f.is_string() || sorvaline::docs::shows_seen(f.get_ref<const std::string&>())) return std::nullopt;
  }
  return body;
}

// Rewrites only "flags" (with "\Seen" added), keeping every other key and
// the header as stored but for the body length.
bool store_seen(atrest::AtRest& store, const tovucoords::Czyx& at, json body) {
  auto rec = store.get_record(at);
  if (!rec) return false;
  body[msg_key::kFlags].push_back("\\Seen");
  std::string text = body.dump();
  auto header = rec->first;
  header.size_bytes = text.size();
  auto st = store.put_record(at, header, core::crypto::as_bytes(text));
  return st.ok();
}

}  // namespace

void auto_mark_seen(shell::App& app, const tovucoords::Czyx& at) {
  std::optional<ServerLocation> loc;
  std::string ident;
  {
    // One hold: the check and the write cannot be split by a second open
    // of the same message, so the server hears about it once.
    auto store = shell::lock_sound(app.store);
    auto body = unread_body(*store, at);
    if (!body) return;
    ident = message_ident(*body);
    if (!store_seen(*store, at, std::move(*body))) return;
    // Told where the server holds it, whatever folder shows it.
    loc = server_location(*store, at);
  }
  if (!loc) return;
  auto* state = app.modules.find<ReaderState>();
  if (!state) return;
  // The App outlives the pool: the module stops it before the App goes.
  bool queued = state->seen_pool.submit([&app, loc = std::move(*loc), at, ident](std::stop_token stop) {
    if (stop.stop_requested()) return;
    // An expired token is renewed here, off the request and the store lock.
    auto fresh = fresh_account(app, loc.account);
    if (!fresh) return;
    auto [secret, xoauth2] = mail::secret(*fresh);
    auto settings = sorvaline::sync::server(fresh->host, fresh->port, fresh->user, secret, true, xoauth2);
    if (!fresh->tls) settings.starttls = true;
    // A silent server must not keep a worker for a minute per message.
    settings.connect_timeout = std::chrono::seconds(10);
    settings.io_timeout = std::chrono::seconds(20);
    auto st = sorvaline::sync::set_seen(settings, loc.spot, true);
    if (st || st.kind() != core::ErrorKind::not_found) return;
    // The server no longer holds it there: the open changes nothing, so
    // the copy is unread again until the next sync brings it up to date.
    std::cerr << "tovu-contact: mark seen: " << st.error() << "; left unread\n";
    auto store = shell::lock_sound(app.store);
    if (check_ident(*store, at, ident)) (void)set_msg_seen(*store, at, false);
  });
  if (!queued) std::cerr << "tovu-contact: mark seen: no worker free; the server flag is left for the next sync\n";
}

}  // namespace mail
