/*
 * Connects messaging to the relay transport in both directions. Outward, add_state puts a table of
 * functions into messaging's state, through which it pushes, looks up handles and asks for
 * presence. Inward, start runs a relay client whose callback stores arriving mail through
 * messaging and returns the agent's reaction as a separate step. Start and stop share one State,
 * which holds the running client.
 */
#include "relay_client/module.h"

#include <iostream>
#include <mutex>

#include "messaging/mailbox_delivery.h"
#include "messaging/module.h"
#include "messaging/send.h"
#include "messaging/state.h"
#include "transport/relay_client.h"
#include "transport/relay_listen.h"
#include "transport/relay_push.h"

namespace relay_client {

void register_routes(gateway::Routes& routes);  // pages.cpp

namespace {

// Shared by the start and stop functions, which keep it alive after module() has returned. The
// client is null until a start succeeds and again after a stop; mu guards the pointer, not the
// client's work.
struct State {
  std::mutex mu;
  std::unique_ptr<transport::RelayClient> client;
};

messaging::RelayClientHooks hooks() {
  messaging::RelayClientHooks h;
  h.push_via_relay = [](const std::string& relay, const core::crypto::Ed25519Key& id, const std::string& from,
                        const std::string& to, const core::crypto::Key32& pin, const std::string& op) {
    return transport::push_via_relay(relay, id, from, to, pin, op);
  };
  h.push_file_via_relay = [](const std::string& relay, const core::crypto::Ed25519Key& id, const std::string& from,
                             const std::string& to, const core::crypto::Key32& pin, const std::string& name,
                             core::crypto::ByteView data) {
    return transport::push_file_via_relay(relay, id, from, to, pin, name, data);
  };
  h.lookup_handle = [](const std::string& relay,
                       const std::string& handle) -> core::Result<std::optional<messaging::RelayBinding>> {
    // Three outcomes are kept apart: a failed lookup passes its error on, an unknown handle gives
    // an empty optional, and a found one is copied into messaging's own type.
    auto b = transport::lookup_handle(relay, handle);
    if (!b) return b.take_error();
    if (!*b) return std::optional<messaging::RelayBinding>();
    return std::optional<messaging::RelayBinding>(messaging::RelayBinding{(*b)->pub, (*b)->ts, (*b)->reach});
  };
  h.presence = [](const std::string& relay, const std::string& handle) { return transport::presence(relay, handle); };
  return h;
}

// The allowed client keys, or nothing when one does not parse: start-up
// then ends with that key's error before anyone could be served.
std::optional<std::vector<core::crypto::Key32>> allowed(const shell::Args& args) {
  // An empty list is a valid result and differs from nothing. One bad key drops the whole list, so
  // the client does not start with fewer keys than were asked for.
  std::vector<core::crypto::Key32> out;
  for (const std::string& v : args.allow) {
    auto k = core::crypto::parse_pubkey_hex(v);
    if (!k) return std::nullopt;
    out.push_back(*k);
  }
  return out;
}

// The caller must have checked that app->reach is set, as it is dereferenced here. The mail
// callback holds the App by shared pointer, so it stays alive as long as the callback does.
transport::RelayClientConfig client_config(const std::shared_ptr<shell::App>& app, std::vector<core::crypto::Key32> allow) {
  transport::RelayClientConfig cfg;
  cfg.reach = *app->reach;
  cfg.relays = app->relays;
  cfg.handle = app->handle;
  cfg.allow = std::move(allow);
  cfg.serve.identity = app->signing_key;
  cfg.serve.session = messaging::peer_sessions(app);
  // Mailbox messages go to messaging; the agent only hears proven senders.
  cfg.store_mail = [app](const std::string& from, const std::string& text,
                         const std::string& envelope) -> core::Result<transport::StoredMail> {
    auto m = messaging::share(*app);
    if (!m) return core::fail("this program keeps no messages");
    auto stored = messaging::store_mailbox_message(*m, from, text, envelope);
    if (!stored) return stored.take_error();
    // The reaction is returned as a function for the transport to call later. It therefore holds
    // its own copies of the stored message and the text, and a share in messaging.
    return transport::StoredMail{stored->coord,
                                 [m, kept = *stored, text] { messaging::agent_react_mailbox(*m, kept, text); },
                                 stored->again};
  };
  return cfg;
}

}  // namespace

shell::Module module() {
  auto state = std::make_shared<State>();
  shell::Module mod;
  mod.name = "relay client";
  mod.add_state = [](shell::ModuleStates& s, const shell::Args&) {
    // Set before the App is shared, so every route and thread sees them.
    if (auto* m = s.find<messaging::Messaging>()) m->relay = hooks();
  };
  mod.register_routes = register_routes;
  mod.start = [state](const shell::ModuleContext& c) -> core::Status {
    // Without a relay address the module starts successfully and does nothing.
    if (!c.app->reach) return core::ok();
    auto allow = allowed(c.args);
    if (!allow) return core::ok();
    auto client = transport::RelayClient::start(client_config(c.app, std::move(*allow)));
    if (!client) return client.take_error();
    // The client is started before the lock is taken; only handing over the pointer needs it.
    std::lock_guard<std::mutex> g(state->mu);
    state->client = std::move(*client);
    return core::ok();
  };
  mod.stop = [state](core::net::Deadline d) {
    std::unique_ptr<transport::RelayClient> client;
    {
      // The client is moved out under the lock and stopped after it is released, so a stop that
      // waits until the deadline does not hold the mutex. A second stop, or one without a start,
      // finds null and does nothing.
      std::lock_guard<std::mutex> g(state->mu);
      client = std::move(state->client);
    }
    if (client && !client->stop(d))
      std::cerr << "tovu-contact: relay client: a thread was still busy at the stop deadline\n" << std::flush;
  };
  return mod;
}

}  // namespace relay_client
