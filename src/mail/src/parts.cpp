#include "mail/parts.h"

#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/oauth.h"
#include "mail/route_util.h"
#include "shell/locked.h"
#include "sorvaline/sync/actions.h"
#include "sorvaline/text.h"

namespace mail {

core::Result<PartsSource> parts_source(const atrest::AtRest& store, const Czyx& at) {
  auto row = stored_row(store, at);
  if (!row) return core::fail("that message is no longer in the store");
  if (row->damage) return core::fail("that message cannot be read: " + *row->damage);
  PartsSource out;
  out.names = row->attachments;
  if (out.names.empty()) return out;
  std::vector<sorvaline::translator::FetchedPart> kept;
  for (std::uint64_t i = 0;; ++i) {
    auto part = kept_part(store, at, i);
    if (!part || !*part) break;
    kept.push_back(std::move(**part));
  }
  if (!kept.empty()) {
    out.kept = std::move(kept);
    return out;
  }
  auto listed = folders(store);
  if (!listed) return listed.take_error();
  std::uint8_t plane = at.z;
  out.uid = row->uid;
  if (!server_plane(store, at.z)) {
    // A local copy whose original stays on the server.
    auto home = server_home(store, at);
    if (!home) return out;
    plane = home->first;
    out.uid = home->second;
  }
  for (const auto& r : *listed) {
    if (r.index != plane) continue;
    out.folder = r.name;
    for (auto& a : accounts(store))
      if (a.id == r.account) out.owner = std::move(a);
  }
  if (out.uid == 0) out.owner.reset();
  return out;
}

core::Result<std::pair<std::vector<std::string>, std::vector<sorvaline::translator::FetchedPart>>> message_parts(
    shell::App& app, const Czyx& at) {
  core::Result<PartsSource> src = core::fail("");
  {
    auto store = shell::lock_sound(app.store);
    src = parts_source(*store, at);
  }
  if (!src) return src.take_error();
  if (src->names.empty()) return std::make_pair(std::move(src->names), std::vector<sorvaline::translator::FetchedPart>{});
  if (src->kept) return std::make_pair(std::move(src->names), std::move(*src->kept));
  if (!src->owner) return core::fail("its attachments are not kept here and no account reaches a server copy");
  auto fresh = fresh_account(app, *src->owner);
  if (!fresh) return fresh.take_error();
  auto parts = sorvaline::sync::fetch_parts(detail::bounded_server(*fresh), src->folder, src->uid);
  if (!parts) return parts.take_error();
  return std::make_pair(std::move(src->names), std::move(*parts));
}

}  // namespace mail
