#include "calls/module.h"

#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "calls/routes.h"
#include "messaging/send.h"
#include "messaging/state.h"

namespace calls {

using core::crypto::Key32;

void State::start_ring(std::weak_ptr<shell::App> app) {
  std::lock_guard lock(ring_mu_);
  if (ring_.joinable()) {
    ring_.request_stop();
    wake_.notify_all();
    ring_.join();
  }
  try {
    ring_ = std::jthread([this, app](std::stop_token stop) { ring_loop(stop, app); });
  } catch (const std::system_error&) {
    // No thread to spare: the call still waits on the call page, silently.
  }
}

void State::stop_ring() {
  std::lock_guard lock(ring_mu_);
  if (!ring_.joinable()) return;
  ring_.request_stop();
  wake_.notify_all();
  ring_.join();
}

void State::ring_loop(std::stop_token stop, std::weak_ptr<shell::App> weak) {
  // After its rounds of sound the thread still watches the caller, so a
  // caller gone quiet ends the ring on the pages too; it ends with the ring.
  for (int round = 0; !stop.stop_requested(); ++round) {
    {
      auto app = weak.lock();
      if (!app) return;
      auto live = call.lock();
      end_silent_ring(*live, std::chrono::steady_clock::now());
      // A declined id stops only the ring of that call, so an old decline
      // does not silence a later caller.
      if (!live->incoming || live->accepted || (live->declined && *live->declined == live->incoming->id)) return;
    }
    if (round < ring_pacing.rounds) audio::ring_once();
    std::unique_lock lock(wake_mu_);
    wake_.wait_for(lock, stop, ring_pacing.pause, [] { return false; });
  }
}

bool State::start_call(std::function<void(std::stop_token)> job) {
  std::lock_guard lock(call_mu_);
  if (call_.joinable()) call_.join();  // a finished call's thread winding down
  try {
    call_ = std::jthread(std::move(job));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void State::stop_call() {
  std::lock_guard lock(call_mu_);
  if (!call_.joinable()) return;
  call_.request_stop();
  call_.join();
}

State* find(shell::App& app) { return app.modules.find<State>(); }

SessionDeps messaging_session() {
  SessionDeps d;
  d.resolve_pin = [](shell::App& app, const std::string& to, const std::string& peer,
                     const std::string& pin) -> core::Result<Key32> {
    messaging::Messaging* m = messaging::find(app);
    if (!m) return core::fail("calls need the messaging module to check the callee's key");
    auto r = messaging::resolve_pin_for_send(*m, to, peer, pin);
    if (auto* e = std::get_if<messaging::PinError>(&r)) return core::fail(e->text);
    return std::get<messaging::Pin>(r).key;
  };
  d.send_message = [](const std::shared_ptr<shell::App>& app, const std::string& to, const std::string& peer,
                      const Key32& key, const std::string& text) -> core::Result<LeftMessage> {
    messaging::Messaging* m = messaging::find(*app);
    if (!m) return core::fail("messages are not built into this program");
    auto sent = messaging::send_message(*m, to, peer, key, text);
    if (!sent) return sent.take_error();
    return LeftMessage{sent->coord, sent->note};
  };
  d.presence = [](shell::App& app, const std::string& relay, const std::string& handle) -> core::Result<bool> {
    messaging::Messaging* m = messaging::find(app);
    if (!m || !m->relay.presence) return core::fail(messaging::kNoRelayClient);
    return m->relay.presence(relay, handle);
  };
  return d;
}

// The "call-*" operations as messaging hands them over: parsed again here,
// answered for the channel's key.
messaging::CallOps call_ops(std::weak_ptr<shell::App> weak) {
  return [weak](const Key32& peer, const std::string&, const std::string& text,
                std::uint64_t channel) -> core::Result<std::string> {
    auto app = weak.lock();
    if (!app) return core::fail("the program is shutting down");
    nlohmann::json op = nlohmann::json::parse(text, nullptr, false);
    if (op.is_discarded()) return core::fail("the cell is not JSON");
    return handle_call_op(app, peer, op, channel);
  };
}

shell::Module module() {
  auto held = std::make_shared<std::shared_ptr<State>>();
  shell::Module m;
  m.name = "calls";
  m.add_state = [held](shell::ModuleStates& states, const shell::Args& args) {
    auto st = std::make_shared<State>();
    for (const auto& v : args.allow) {
      // Start-up refuses a value that does not read; it is left out here.
      if (auto k = messaging::parse_pubkey_hex(v)) st->allowed.push_back(*k);
    }
    st->session = messaging_session();
    *held = st;
    states.add(st);
  };
  m.register_routes = [](gateway::Routes& routes) { register_routes(routes); };
  m.start = [](const shell::ModuleContext& c) -> core::Status {
    messaging::Messaging* msg = messaging::find(*c.app);
    if (!msg) return core::fail("calls need the messaging module");
    msg->call_ops = call_ops(c.app);
    std::weak_ptr<shell::App> weak = c.app;
    msg->channel_closed = [weak](const Key32& peer, std::uint64_t channel) {
      auto app = weak.lock();
      if (!app) return;
      if (State* st = find(*app)) end_ring_of_session(*shell::lock_sound(st->call), peer, channel);
    };
    return core::ok();
  };
  m.stop = [held](core::net::Deadline) {
    if (!*held) return;
    (*held)->stop_call();
    (*held)->stop_ring();
  };
  return m;
}

}  // namespace calls
