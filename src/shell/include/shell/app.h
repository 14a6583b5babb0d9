// shell::App: the desktop program's one shared state record, built once at
// start-up and shared by every thread through std::shared_ptr.
//
// Fields that change sit in their own shell::Locked, each guarding that
// field alone; take them one at a time (the store lock first when a step
// needs it with another) and never across a network exchange. Every other
// field is fixed after construction and read freely.
//
// Subsystem state (messaging's inbox, peers, groups and file transfers,
// the live call, among others) lives in each module's own state type, in
// `modules`.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "core/crypto/ed25519.h"
#include "shell/locked.h"
#include "shell/module.h"
#include "tovucoords/tovucoords.h"

namespace shell {

// Desktop services the gateway's pages reach (notification, icon badge).
// Empty hooks do nothing: headless runs have no window to badge.
struct DesktopHooks {
  std::function<void(const std::string& title, const std::string& body)> notify;
  std::function<void(std::uint64_t count)> set_badge;
};

// What the record is built from; everything is moved in.
struct AppParts {
  atrest::AtRest store;
  core::crypto::Ed25519Key signing_key;
  std::string handle = "workhorse";
  std::string token;
  std::string data_dir;
  std::optional<std::string> reach;
  std::vector<std::string> relays;
  std::optional<std::string> agent_cmd;
  atrest::Key sidecar_key{};
  std::optional<tovucoords::Czyx> form_target;
  std::uint8_t page_class = 7;
  DesktopHooks desktop;
  ModuleStates modules;
};

struct App {
  explicit App(AppParts p);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Locked<atrest::AtRest> store;
  const core::crypto::Ed25519Key signing_key;
  const std::string handle;
  const std::string token;
  const std::string data_dir;
  const std::optional<std::string> reach;
  const std::vector<std::string> relays;
  const std::optional<std::string> agent_cmd;
  const atrest::Key sidecar_key;
  const std::optional<tovucoords::Czyx> form_target;
  const std::uint8_t page_class;  // the --class plane of published pages
  const DesktopHooks desktop;
  const ModuleStates modules;  // each module's own state, by type
};

// data_dir joined with a file name ("dir/name", or "name" for "").
std::string join_path(const std::string& dir, const std::string& name);

}  // namespace shell
