// A messaging module over a real App with a fresh store and data folder
// in a temporary directory, removed at the end.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "testsupport/keys.h"
#include "testsupport/temp_dir.h"
#include "messaging/state.h"

namespace mtest {

struct Fixture {
  explicit Fixture(const std::string& handle = "bob", std::uint8_t seed_byte = 7,
                   std::optional<std::string> agent_cmd = std::nullopt,
                   std::optional<std::string> reach = std::nullopt);
  ~Fixture();
  // A second module over the same folder, as the next start reads it.
  messaging::Loaded reload() const;
  // Every file's bytes under the folder, for "nothing changed" checks.
  std::string snapshot() const;

  testsupport::TempDir tmp{"msgtest"};
  std::string dir = tmp.path;
  std::shared_ptr<shell::App> app;
  std::unique_ptr<messaging::Messaging> m;
};

// The record at `coord` as JSON, or null when there is none.
nlohmann::json record(Fixture& f, const std::string& coord);

using testsupport::identity;

}  // namespace mtest
