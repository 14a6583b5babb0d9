/*
 * Hooks the agent command into messaging and runs it on a bounded pool of workers. add_state
 * creates the pool when a command was given, start installs the hook that submits one task per
 * message, and stop hands the pool and the deadline to shell::stop_pool. The three share one slot,
 * which stays empty without a command, so start and stop then do nothing.
 */
#include <memory>

#include "shell/stop_pool.h"
#include "agent/agent.h"
#include "core/net/pool.h"

namespace agent {
namespace {

// The workers of the agent commands: kMaxRunning at most, joined at stop.
struct State {
  core::net::WorkerPool pool{kMaxRunning};
  Limits limits;
};

}  // namespace

shell::Module module() {
  auto held = std::make_shared<std::shared_ptr<State>>();
  shell::Module mod;
  mod.name = "agent";
  mod.add_state = [held](shell::ModuleStates& s, const shell::Args& args) {
    if (!args.agent_cmd) return;
    *held = std::make_shared<State>();
    s.add(*held);
  };
  mod.start = [held](const shell::ModuleContext& c) -> core::Status {
    if (!*held || !c.app->agent_cmd) return core::ok();
    auto m = messaging::share(*c.app);
    if (!m) return core::fail("the agent needs the messaging module");
    // Weak, because the hook is stored inside messaging itself: a strong pointer to it there would
    // keep it alive for good.
    std::weak_ptr<State> weak_state = *held;
    std::weak_ptr<messaging::Messaging> weak_m = m;
    const std::string cmd = *c.app->agent_cmd;
    m->agent = [weak_state, weak_m, cmd](const std::string& from, const std::string& text) {
      auto st = weak_state.lock();
      if (!st) return;
      const Limits limits = st->limits;
      const bool taken = st->pool.submit([weak_m, cmd, from, text, limits](std::stop_token stop) {
        if (auto msg = weak_m.lock()) handle_message(*msg, cmd, from, text, limits, stop);
      });
      if (!taken)
        log_line("agent: " + std::to_string(kMaxRunning) +
                 " agent commands are already running; the message from " + from + " was not handed to the agent");
    };
    return core::ok();
  };
  mod.stop = [held](core::net::Deadline d) {
    if (*held) shell::stop_pool((*held)->pool, d, "agent");
  };
  return mod;
}

}  // namespace agent
