#include "tovu_app/relay_role.h"

#include <iostream>
#include <system_error>
#include <thread>

namespace tovu_app {
namespace {

// The thread and, after a failed start, how start-up words it.
struct RelayRole {
  std::jthread thread;
  std::optional<shell::StartFailure> failure;
};

core::Status start_role(RelayRole& role, const Subsystems::PrepareRelay& prepare, const shell::ModuleContext& c) {
  const Args& args = c.args;
  RelayServerPlan plan{args.relay.value_or(""), args.relay_store, std::nullopt};
  if (args.relay_store) plan.rendezvous = shell::join_path(*args.relay_store, "rendezvous.json");
  auto serve = prepare(plan);
  // The relay was asked for and cannot keep its mailbox or read its
  // directory: that is a failed start, not a clean exit (nor a program
  // running on without its relay).
  if (!serve.ok()) {
    bool files = serve.kind() == core::ErrorKind::corrupt || serve.kind() == core::ErrorKind::io;
    role.failure = shell::StartFailure{std::string(files ? "relay: " : "relay: no mailbox: ") + serve.error(), 1};
    return serve.take_error();
  }
  if (args.relay_store) c.line("relay mailbox at " + *args.relay_store + " (7 days by default, 30 days at most)");
  try {
    role.thread = std::jthread([loop = std::move(serve.value())](std::stop_token stop) {
      auto st = loop(stop);
      if (!st.ok()) std::cerr << "tovu-contact: relay: " << st.error() << "\n" << std::flush;
    });
  } catch (const std::system_error& e) {
    role.failure = shell::StartFailure{"could not start the relay thread", 101};
    return core::fail(core::ErrorKind::busy, e.what());
  }
  return core::ok();
}

}  // namespace

shell::Module relay_role_module(Subsystems::PrepareRelay prepare) {
  auto role = std::make_shared<RelayRole>();
  shell::Module m;
  m.name = "relay";
  m.start = [role, prepare = std::move(prepare)](const shell::ModuleContext& c) {
    return start_role(*role, prepare, c);
  };
  m.start_failure = [role](const core::Error& e) {
    return role->failure.value_or(shell::StartFailure{"could not start the relay module: " + e.text, 1});
  };
  m.stop = [role](core::net::Deadline) {
    if (!role->thread.joinable()) return;
    role->thread.request_stop();  // the relay stops its own threads and returns
    role->thread.join();
  };
  return m;
}

}  // namespace tovu_app
