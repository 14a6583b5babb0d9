// The send module: its pool of send workers and, at start, the messages a
// previous run left in the outbox.
#include <iostream>

#include "shell/stop_pool.h"
#include "mail/send.h"

namespace mail {
namespace {

// Sends what a previous run left in the outbox, one after another, on one
// worker: a crash or a kill mid-send never loses a message the user was
// told is being sent.
void resume_outbox(const std::shared_ptr<shell::App>& app, SendState& st) {
  std::vector<std::pair<Czyx, Outgoing>> left;
  {
    auto store = shell::lock_sound(app->store);
    left = pending_outbox(*store);
  }
  if (left.empty()) return;
  std::cerr << "tovu-contact: sending " << left.size() << " message(s) left in the outbox\n";
  SendFn send = st.send;
  bool started = st.pool.submit([app, left = std::move(left), send](std::stop_token stop) {
    for (const auto& [at, o] : left) {
      if (stop.stop_requested()) return;
      deliver(*app, at, o, send);
    }
  });
  if (!started) std::cerr << "tovu-contact: the outbox could not be sent now; it stays for the next start\n";
}

}  // namespace

shell::Module send_module() {
  auto state = std::make_shared<std::shared_ptr<SendState>>();
  shell::Module m;
  m.name = "mail send";
  m.add_state = [state](shell::ModuleStates& s, const shell::Args&) {
    *state = std::make_shared<SendState>();
    s.add(*state);
  };
  m.register_routes = register_send_routes;
  m.start = [state](const shell::ModuleContext& c) -> core::Status {
    if (*state) resume_outbox(c.app, **state);
    return core::ok();
  };
  // Waits, within the shutdown's deadline, for sends in progress; one
  // still running then keeps its outbox record and goes out next start.
  m.stop = [state](core::net::Deadline d) {
    if (*state) shell::stop_pool((*state)->pool, d, "mail send");
  };
  return m;
}

}  // namespace mail
