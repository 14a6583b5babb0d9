/*
 * Builds an App over a newly opened store in a temporary directory and hands it back with the
 * directory that holds its files. Setup failures throw, so a caller never receives a half-built
 * TestApp.
 */
#include "gwtest/test_app.h"

#include <stdexcept>

#include "atrest/seal.h"

namespace gwtest {

// The body runs before the members are destroyed, so this reference to the App is dropped while
// the directory still exists.
TestApp::~TestApp() { app.reset(); }

std::unique_ptr<TestApp> make_test_app(const std::string& token, shell::DesktopHooks hooks,
                                       shell::ModuleStates modules) {
  auto t = std::make_unique<TestApp>();
  auto store = tovustore::durable::DurableStore::open(t->dir + "/store.img");
  if (!store.ok()) throw std::runtime_error("store: " + store.error().display());
  std::array<std::uint8_t, 32> seed{};
  // The store key, sidecar key and signing identity all derive from this one constant seed.
  seed[0] = 7;
  atrest::Key key = atrest::key_from_seed(seed);
  auto identity = core::crypto::ed25519_from_seed(seed);
  if (!identity.ok()) throw std::runtime_error("identity");
  shell::AppParts parts{.store = atrest::AtRest(std::move(store.value()), key),
                        .signing_key = *identity,
                        .token = token,
                        .data_dir = t->dir,
                        .reach = {},
                        .relays = {},
                        .agent_cmd = {},
                        .sidecar_key = key,
                        .form_target = {},
                        .desktop = std::move(hooks),
                        .modules = std::move(modules)};
  t->app = std::make_shared<shell::App>(std::move(parts));
  return t;
}

}  // namespace gwtest
