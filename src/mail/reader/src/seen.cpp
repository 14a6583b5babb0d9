#include <chrono>
#include <iostream>

#include <nlohmann/json.hpp>

#include "mail/accounts.h"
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

std::uint32_t uid_of(const json& body) {
  auto uid = body.find(msg_key::kUid);
  if (uid == body.end() || !uid->is_number_integer()) return 0;
  if (uid->is_number_unsigned()) return static_cast<std::uint32_t>(uid->get<std::uint64_t>());
  std::int64_t v = uid->get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint32_t>(v);
}

}  // namespace

void auto_mark_seen(shell::App& app, const tovucoords::Czyx& at) {
  std::string folder;
  std::uint32_t uid = 0;
  std::optional<Account> owner;
  {
    // One hold: the check and the write cannot be split by a second open
    // of the same message, so the server hears about it once.
    auto store = shell::lock_sound(app.store);
    auto body = unread_body(*store, at);
    if (!body) return;
    uid = uid_of(*body);
    if (!store_seen(*store, at, std::move(*body))) return;
    auto target = folder_target(*store, at.z);
    if (!target || !target->second) return;
    folder = target->first;
    for (auto& a : accounts(*store)) {
      if (a.id == *target->second) owner = std::move(a);
    }
  }
  if (uid == 0 || !owner) return;
  auto* state = app.modules.find<ReaderState>();
  if (!state) return;
  // The App outlives the pool: the module stops it before the App goes.
  bool queued = state->seen_pool.submit([&app, account = std::move(*owner), folder, uid](std::stop_token stop) {
    if (stop.stop_requested()) return;
    // An expired token is renewed here, off the request and the store lock.
    auto fresh = fresh_account(app, account);
    if (!fresh) return;
    auto [secret, xoauth2] = mail::secret(*fresh);
    auto settings = sorvaline::sync::server(fresh->host, fresh->port, fresh->user, secret, true, xoauth2);
    if (!fresh->tls) settings.starttls = true;
    // A silent server must not keep a worker for a minute per message.
    settings.connect_timeout = std::chrono::seconds(10);
    settings.io_timeout = std::chrono::seconds(20);
    (void)sorvaline::sync::set_seen(settings, folder, uid, true);
  });
  if (!queued) std::cerr << "tovu-contact: mark seen: no worker free; the server flag is left for the next sync\n";
}

}  // namespace mail
