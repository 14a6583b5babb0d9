/*
 * Builds the test module bottom-up: a durable store in the temporary directory, an App around it,
 * then a Messaging module that refers to that App. Side files and the sealed store share one key
 * derived from the seed, so reload() can open what the module wrote.
 */
#include "mtest/fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "atrest/seal.h"
#include "core/util.h"

namespace mtest {

Fixture::Fixture(const std::string& handle, std::uint8_t seed_byte, std::optional<std::string> agent_cmd,
                 std::optional<std::string> reach) {
  auto store = tovustore::durable::DurableStore::open(dir + "/store.img");
  // A throw here skips ~Fixture, but the already built tmp member is still destroyed.
  if (!store.ok()) throw std::runtime_error("store: " + store.error().display());
  auto id = identity(seed_byte);
  atrest::Key key = atrest::key_from_seed(id.seed);
  shell::AppParts parts{.store = atrest::AtRest(std::move(store.value()), key),
                        .signing_key = id,
                        .handle = handle,
                        .token = "",
                        .data_dir = dir,
                        .reach = reach,
                        .relays = reach ? std::vector<std::string>{*reach} : std::vector<std::string>{},
                        .agent_cmd = std::move(agent_cmd),
                        .sidecar_key = key,
                        .form_target = std::nullopt,
                        .page_class = 7,
                        .desktop = {},
                        .modules = {}};
  app = std::make_shared<shell::App>(std::move(parts));
  // Starts from an empty Loaded; side files are read only through reload().
  m = std::make_unique<messaging::Messaging>(*app, messaging::Loaded{});
}

Fixture::~Fixture() {
  // The module was built on *app, so it goes first; tmp outlives both.
  m.reset();
  app.reset();
}

messaging::Loaded Fixture::reload() const { return messaging::load_side_files(app->sidecar_key, dir); }

std::string Fixture::snapshot() const {
  // Sorted by path, because directory iteration order is unspecified and would make equal folders
  // compare unequal.
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << f.rdbuf();
    files[e.path().string()] = bytes.str();
  }
  std::string out;
  for (const auto& [path, bytes] : files) out += path + "\n" + bytes + "\n";
  return out;
}

nlohmann::json record(Fixture& f, const std::string& coord) {
  auto g = f.app->store.lock();
  auto rec = g->get_record(*core::parse_coord(coord));
  if (!rec) return nlohmann::json();
  // A body that is not JSON throws here instead of returning null.
  return nlohmann::json::parse(std::string(rec->second.begin(), rec->second.end()));
}

}  // namespace mtest
