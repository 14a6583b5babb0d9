/*
 * Puts together the subsystems the full program runs with: it starts from the built-in set,
 * appends the feature modules and fills the hooks for the badge, the window, the direct listener
 * and the relay role. The order of the modules matters, as some set hooks in, or give way to, ones
 * registered before them. The hooks are only stored here, so filling them opens no window and no
 * listener.
 */
#include "tovu_app/wiring.h"

#include "agent/agent.h"
#include "calls/module.h"
#include "mail/imgproxy.h"
#include "mail/module.h"
#include "mail/pages.h"
#include "mail/reader.h"
#include "mail/relay.h"
#include "mail/send.h"
#include "mailsync/module.h"
#include "messaging/module.h"
#include "pages/module.h"
#include "pages/state.h"
#include "shell/badge.h"
#include "shell/window.h"
#include "relay_server/relay.h"
#include "relay_client/module.h"
#include "transport/serve.h"

namespace tovu_app {
namespace {

// The search page belongs to the published pages; the mail search panel
// joins it once both modules are up.
shell::Module search_join() {
  shell::Module m;
  m.name = "search";
  m.start = [](const shell::ModuleContext& c) -> core::Status {
    // The lookup waits until start, when the app's modules can be asked. Without a pages::State
    // the panel is left out and the start still succeeds.
    if (auto* search = c.app->modules.find<pages::State>())
      search->set_mail_search_panel(
          [](shell::App& app, const std::string& q) { return mail::mail_search_panel(app, q); });
    return core::ok();
  };
  return m;
}

}  // namespace

Subsystems full_subsystems() {
  Subsystems s = built_in_subsystems();
  s.desktop.set_badge = shell::set_badge;
  s.modules.push_back(messaging::module());
  s.modules.push_back(relay_client::module());  // after messaging: it sets messaging's relay hooks
  s.modules.push_back(pages::module());
  s.modules.push_back(mail::module());
  s.modules.push_back(mail::reader_module());
  s.modules.push_back(mail::send_module());
  s.modules.push_back(mail::imgproxy_module());
  s.modules.push_back(relay::module());
  s.modules.push_back(mailsync::module());
  s.modules.push_back(calls::module());
  s.modules.push_back(agent::module());
  // Last: its stand-in GET /search gives way to a search page registered before it.
  s.modules.push_back(mail::pages_module());
  s.modules.push_back(search_join());
  s.run_window = [](const std::string& url, std::shared_ptr<shell::App>) {
    return shell::run_window(url);
  };
  s.close_window = shell::close_window;
  s.serve_direct = [](const std::string& addr, std::vector<Key32> allowed, std::shared_ptr<shell::App> app)
      -> core::Result<std::function<void(core::net::Deadline)>> {
    transport::ServeConfig cfg;
    cfg.identity = app->signing_key;
    cfg.session = messaging::peer_sessions(app);
    auto a = transport::start_direct(addr, std::move(allowed), cfg);
    if (!a.ok()) return a.take_error();
    // std::function needs a target it can copy, so the acceptor goes under shared ownership. The
    // returned function holds that share: the caller must keep it for as long as the listener
    // should live, and call it with a deadline to stop.
    std::shared_ptr<core::net::Acceptor> acceptor = std::move(a.value());
    return std::function<void(core::net::Deadline)>([acceptor](core::net::Deadline d) { acceptor->stop(d); });
  };
  s.prepare_relay = [](const RelayServerPlan& plan) {
    return transport::prepare_relay_role(plan.addr, plan.store_dir, plan.rendezvous);
  };
  return s;
}

}  // namespace tovu_app
