// The start-up sequence of tovu-zedazur and its run modes.
//
// `start` performs every step up to the printed window URL and returns the
// running state (or the exit status when start-up ended); `run` adds the
// run mode: headless prints the address block and waits for SIGTERM or
// SIGINT, the window runs on the calling thread until it is closed; then
// both take the one shutdown path (lifecycle.h).
//
// Subsystems built elsewhere join through `Subsystems`: each hook is
// called at its fixed place in the sequence. A hook left empty while an
// option asks for it prints one line saying so and start-up goes on
// (except the window, whose absence ends the program with status 101).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/result.h"
#include "gateway/gateway.h"
#include "shell/app.h"
#include "shell/module.h"
#include "tovu_app/options.h"

namespace tovu_app {

struct Environment {
  const char* xdg_data_home = nullptr;
  const char* home = nullptr;
  static Environment from_process();
};

using Key32 = core::crypto::Key32;

struct RelayServerPlan {
  std::string addr;                       // --relay
  std::optional<std::string> store_dir;   // --relay-store
  std::optional<std::string> rendezvous;  // store_dir/rendezvous.json
};

struct Subsystems {
  // The desktop subsystems, in start order (stopped in reverse). Adding a
  // subsystem is one push_back in the wiring (see shell/module.h).
  std::vector<shell::Module> modules;
  // Each adds its routes to the gateway's table before it serves.
  std::vector<std::function<void(gateway::Routes&)>> routes;
  // Starts the direct peer listener on its own threads; returns what
  // stops it, or the bind failure.
  std::function<core::Result<std::function<void(core::net::Deadline)>>(
      const std::string& addr, std::vector<Key32> allowed, std::shared_ptr<shell::App>)>
      serve_direct;
  // Prepares the relay role: opens the mailbox directory when one is
  // planned (its failure is returned: start-up then fails) and returns the
  // serving loop to run on a thread: it returns on a failure, or once its
  // stop token is asked to stop (at shutdown). The relay role is a module
  // made from it (relay_role.h), started after the direct listener.
  using RelayLoop = std::function<core::Status(std::stop_token)>;
  using PrepareRelay = std::function<core::Result<RelayLoop>(const RelayServerPlan&)>;
  PrepareRelay prepare_relay;
  // The window on `url`, on the calling thread until it closes; returns
  // the exit status (0 for a closed window).
  std::function<int(const std::string& url, std::shared_ptr<shell::App>)> run_window;
  // Closes the window from any thread (a shutdown signal); run_window then
  // returns 0.
  std::function<void()> close_window;
  // Desktop hooks handed to App (notification, icon badge).
  shell::DesktopHooks desktop;
};

// Subsystems as this build provides them.
Subsystems built_in_subsystems();

struct Started {
  std::optional<int> exit_code;  // set when start-up ended the program
  std::shared_ptr<shell::App> app;
  Args args;
  std::uint16_t port = 0;
  std::string url;  // with the launch token
  bool headless = false;
  std::string pubkey_hex;
  // Modules whose start succeeded, in order (the relay role last).
  std::vector<shell::Module> started;
  gateway::Running gateway;
  std::function<void(core::net::Deadline)> stop_direct;  // the peer listener, when started
  std::vector<std::jthread> periodic;                    // the store's checkpoint and statistics threads
  // After shut_down: the store lock, held over the closed store (last, so
  // it is released before app goes).
  std::unique_ptr<shell::Locked<atrest::AtRest>::Guard> closed_store;
};

// Stops the started modules in reverse order, all by one deadline.
void stop_modules(Started& s, core::net::Deadline d);

Started start(const std::vector<std::string>& argv, const Environment& env, const Subsystems& subs,
              std::ostream& out, std::ostream& err);

// start, then the run mode until a shutdown signal or the window's close,
// then the shutdown path; returns the exit status.
int run(const std::vector<std::string>& argv, const Environment& env, const Subsystems& subs);

// From here on std::cerr hands each line to standard error in one write,
// whichever thread writes it. Called once by run(), before any thread.
void keep_error_lines_whole();

// "http://127.0.0.1:{port}{start}{sep}t={token}".
std::string window_url(std::uint16_t port, const std::string& start_path, const std::string& token);
// The same address without the token, for lines a non-headless run prints.
std::string public_url(std::uint16_t port, const std::string& start_path);

// An Ed25519 public key in hex (trimmed, 32 bytes, a curve point).
using core::crypto::parse_pubkey_hex;

}  // namespace tovu_app
