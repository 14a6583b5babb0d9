#include "messaging/module.h"

#include "gateway/frame.h"
#include "messaging/handle.h"
#include "messaging/pages.h"
#include "messaging/receipts.h"
#include "messaging/routes.h"

namespace messaging {

shell::Module module() {
  shell::Module mod;
  mod.name = "messaging";
  auto state = std::make_shared<std::shared_ptr<Messaging>>();
  mod.add_state = [state](shell::ModuleStates& s, const shell::Args&) {
    *state = std::make_shared<Messaging>();
    s.add(*state);
  };
  mod.register_routes = [](gateway::Routes& r) {
    register_routes(r);
    register_page_routes(r);
    gateway::MessagingView view;
    view.received = [](shell::App& app) {
      std::size_t n = 0;
      if (Messaging* m = find(app)) {
        auto inbox = shell::lock_sound(m->inbox);
        for (const InboxEntry& e : *inbox) n += e.kind == "in";
      }
      return n;
    };
    view.groups = [](shell::App& app) {
      std::vector<gateway::GroupLink> out;
      if (Messaging* m = find(app)) {
        auto groups = shell::lock_sound(m->groups);
        for (const GroupRecord& g : *groups) out.push_back({g.id, g.name});
      }
      return out;
    };
    gateway::set_messaging_view(std::move(view));
  };
  mod.start = [](const shell::ModuleContext& c) -> core::Status {
    // The side files are read now if no request did so first, and lines of
    // messages stored after the inbox file's last rewrite (a crash came
    // between) are made again from their records.
    if (Messaging* m = find(*c.app)) {
      take_stored_lines(*m);
      // Before any peer is served: the first message waits for no scan.
      auto store = shell::lock_sound(c.app->store);
      build_receipts(*m, *store);
    }
    return core::ok();
  };
  // Lines of stored messages still waiting for the inbox file are written
  // before the store closes.
  mod.stop = [state](core::net::Deadline d) {
    if (*state && (*state)->app) finish_inbox(**state, d);
  };
  return mod;
}

transport::SessionFactory peer_sessions(std::shared_ptr<shell::App> app) {
  return [app](const Key32& client) -> transport::Handler {
    auto m = share(*app);
    if (!m) {
      return [](const Key32&, const std::string&) -> core::Result<std::string> {
        return core::fail("this program does not take peer operations");
      };
    }
    auto ch = std::make_shared<Channel>(*m, client);
    // The handler keeps the module state and the channel alive; both go
    // when the serving loop drops the handler at the session's end.
    return [m, ch](const Key32&, const std::string& op) { return ch->handle(op); };
  };
}

}  // namespace messaging
