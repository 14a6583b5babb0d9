// An App over a fresh store in a temporary folder, with the messaging and
// pages states in its modules, as the program builds it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "testsupport/keys.h"
#include "pages/state.h"
#include "shell/app.h"
#include "testsupport/temp_dir.h"

namespace ptest {

struct AppOptions {
  std::string handle = "alice";
  std::uint8_t seed_byte = 7;
  std::optional<tovucoords::Czyx> form_target;
};

struct Fixture {
  explicit Fixture(AppOptions o = {});
  testsupport::TempDir dir{"pagestest"};
  std::shared_ptr<shell::App> app;
  // The body of the record at `at` as text, nothing when absent.
  std::optional<std::string> body(tovucoords::Czyx at);
  void put(tovucoords::Czyx at, const std::string& kind, const std::string& body);
};

using testsupport::identity;

}  // namespace ptest
