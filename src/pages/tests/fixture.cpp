/*
 * Builds a complete App over a fresh store on disk and gives tests direct access to its records,
 * throwing when setup fails so that a test does not carry on with half an app.
 */
#include "fixture.h"

#include <stdexcept>

#include "atrest/seal.h"
#include "messaging/state.h"
#include "sorvaline/records.h"

namespace ptest {

// dir is declared before app in the struct, so the fixture lets go of its App before the temporary
// folder is destroyed.
Fixture::Fixture(AppOptions o) {
  auto store = tovustore::durable::DurableStore::open(dir.path + "/store.img");
  if (!store.ok()) throw std::runtime_error("store: " + store.error().display());
  auto id = identity(o.seed_byte);
  // Derived from the identity's seed, and used both to seal the store and as the sidecar key.
  atrest::Key key = atrest::key_from_seed(id.seed);
  shell::ModuleStates modules;
  modules.add(std::make_shared<messaging::Messaging>());
  modules.add(std::make_shared<pages::State>());
  shell::AppParts parts{.store = atrest::AtRest(std::move(store.value()), key),
                        .signing_key = id,
                        .handle = o.handle,
                        .token = "tok",
                        .data_dir = dir.path,
                        .reach = std::nullopt,
                        .relays = {},
                        .agent_cmd = std::nullopt,
                        .sidecar_key = key,
                        .form_target = o.form_target,
                        .page_class = 7,
                        .desktop = {},
                        .modules = std::move(modules)};
  app = std::make_shared<shell::App>(std::move(parts));
}

std::optional<std::string> Fixture::body(tovucoords::Czyx at) {
  auto store = app->store.lock();
  auto rec = store->get_record(at);
  if (!rec) return std::nullopt;
  return std::string(rec->second.begin(), rec->second.end());
}

// Writes straight to the store, past the checks that submit_form makes, so a test can place a
// record of another kind on a seat first. The flush is part of the call, and a failure of either
// step throws.
void Fixture::put(tovucoords::Czyx at, const std::string& kind, const std::string& body) {
  auto store = app->store.lock();
  if (!sorvaline::docs::put_page(*store, at, "t", kind, body).ok()) throw std::runtime_error("put");
  if (!store->flush().ok()) throw std::runtime_error("flush");
}

}  // namespace ptest
