// The mail client's gateway routes. Mail actions answer post-redirect-get:
// 303 to the page with the note percent-encoded; a form that cannot be
// used answers its page with the note instead.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/readers.h"
#include "gateway/respond.h"
#include "gateway/url.h"
#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "mail/import.h"
#include "mail/lists.h"
#include "mail/module.h"
#include "mail/retention.h"
#include "mail/route_util.h"
#include "mail/text.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/sync/account_sync.h"
#include "sorvaline/sync/session.h"
#include "sorvaline/text.h"
#include "base/decimal.h"
#include "base/utf8.h"

namespace mail {
namespace {

using detail::plane_value;
using detail::simple_page;

void counts_route(gateway::Ctx& c, State& st) {
  auto store = c.app.store.try_lock();
  if (store && !store->poisoned()) {
    auto text = counts_json_from(**store, st.index.counts(**store));
    store.reset();
    // A folder table that cannot be read is said, never answered as no
    // folders; the cache keeps the last true answer.
    if (!text) return c.refuse(500, text.error());
    {
      std::lock_guard<std::mutex> g(st.cache_mu);
      st.counts_cache = *text;
    }
    c.json(std::move(*text), gateway::kJsonUtf8);
    return;
  }
  store.reset();
  std::string text = "{\"folders\":[]}";
  {
    std::lock_guard<std::mutex> g(st.cache_mu);
    if (st.counts_cache) text = *st.counts_cache;
  }
  c.json(std::move(text), gateway::kJsonUtf8);
}

void unread_route(gateway::Ctx& c, State& st) {
  json out = json::object();
  auto store = c.app.store.try_lock();
  if (store && !store->poisoned()) {
    auto s = unread_summary_from(**store, st.index.counts(**store));
    store.reset();
    if (!s) return c.refuse(500, s.error());
    out["accounts"] = std::move(s->entries);
    out["total"] = s->total;
  } else {
    // Busy is said, not shown as zero: the unread poll skips such an
    // answer, so a running sync never reads as "no new mail".
    out["accounts"] = json::array();
    out["busy"] = true;
    out["total"] = 0;
  }
  c.json(compact(out), gateway::kJsonUtf8);
}

// The module's state; a program built without it answers 500.
State& state_of(gateway::Ctx& c) {
  State* st = c.app.modules.find<State>();
  if (!st) throw std::logic_error("the mail module's state is missing");
  return *st;
}

}  // namespace

void register_routes(gateway::Routes& routes) {
  routes.get("/mail/counts", [](gateway::Ctx& c) { counts_route(c, state_of(c)); });
  routes.get("/mail/unread", [](gateway::Ctx& c) { unread_route(c, state_of(c)); });
  detail::register_action_routes(routes);
  gateway::set_mail_shortcut_counter([](shell::App& app, atrest::AtRest& store) {
    gateway::MailShortcutCounts n;
    // From the counts index, which follows the store's writes: a page
    // reads no message for it.
    auto* state = app.modules.find<State>();
    n.lists = state ? state->index.list_count(store) : mail_lists(store).size();
    n.rules = sorvaline::sync::rules(store).size();
    return n;
  });
}

void after_writes(shell::App& app, const atrest::AtRest& store, std::optional<std::uint8_t> z) {
  auto* st = app.modules.find<State>();
  if (!st) return;
  (void)st->index.counts(store);
  if (st->written) st->written(store, z);
}

shell::Module module() {
  auto state = std::make_shared<std::shared_ptr<State>>();
  shell::Module m;
  m.name = "mail";
  m.add_state = [state](shell::ModuleStates& s, const shell::Args&) {
    *state = std::make_shared<State>();
    s.add(*state);
  };
  m.register_routes = register_routes;
  m.start = [state](const shell::ModuleContext& c) -> core::Status {
    if (*state) {
      (*state)->app = c.app;
      (void)restore_counts(*c.app, **state);
    }
    return core::ok();
  };
  // Saves the counts so the next start need not read every message; a
  // failure costs that start one full read, nothing else.
  m.stop = [state](core::net::Deadline) {
    if (!*state) return;
    if (auto app = (*state)->app.lock()) {
      auto st = save_counts(*app, **state);
      if (!st.ok()) std::cerr << "tovu-contact: the mail counts were not saved: " << st.error() << "\n";
    }
  };
  return m;
}

}  // namespace mail
