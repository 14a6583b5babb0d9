#include "tovu_app/wiring.h"

#include "shell/badge.h"
#include "shell/links.h"
#include "shell/url.h"
#include "shell/window.h"

namespace tovu_app {
namespace {

// GET /open: hands an http or https link to the system browser. The value
// of u is used as the router decoded it, once.
void open_route(gateway::Ctx& c) {
  const std::string u = c.q("u");
  const auto url = shell::parse_url(u);
  if (!url || (url->scheme != "http" && url->scheme != "https")) {
    c.refuse(400, "only http and https links are opened");
    return;
  }
  // Recording a list's unsubscribe request (query l and m) belongs to the
  // mail client's ledger, which this program does not hold yet.
  c.page(shell::open_external_page(u));
}

}  // namespace

Subsystems full_subsystems() {
  Subsystems s = built_in_subsystems();
  s.desktop.set_badge = shell::set_badge;
  s.routes.push_back([](gateway::Routes& routes) { routes.get("/open", open_route); });
  s.run_window = [](const std::string& url, std::shared_ptr<shell::App>) {
    return shell::run_window(url);
  };
  return s;
}

}  // namespace tovu_app
