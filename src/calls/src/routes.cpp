#include "calls/routes.h"


#include "calls/module.h"
#include "calls/page.h"
#include "gateway/call_routes.h"
#include "base/utf8.h"

namespace calls {
namespace {

void start_call(gateway::Ctx& c) {
  State* st = c.app.modules.find<State>();
  if (!st) return c.refuse(404, "calls are not built into this program");
  std::string to = c.q("to");
  if (base::trim_unicode(to).empty()) return c.page(render_call(c.app, std::nullopt));
  // Dialling is an act: another origin's page must not place a call.
  if (!c.may_act()) return;
  std::string peer = c.q("peer");
  std::string pin = c.q("pin");
  std::string kind = c.q_opt("kind") == std::optional<std::string>("video") ? "video" : "voice";
  std::uint32_t secs = parse_secs(c.q_opt("secs"));
  bool busy = false;
  {
    // One outgoing call at a time: a second one would share the log and
    // the running flag with the first and clear them under it.
    auto call = shell::lock_sound(c.app.call);
    busy = call->running;
    if (!busy) {
      call->log.clear();
      call->running = true;
    }
  }
  // The page takes the call lock itself.
  if (busy) return c.page(render_call(c.app, std::string(kBusyNote)));
  // The thread keeps the App alive for the call; the module's stop asks
  // it to end and joins it before the App goes.
  auto app = c.app_ref;
  const bool started = st->start_call([app, st, to, peer, pin, kind, secs](std::stop_token stop) {
    run_call(app, to, peer, pin, kind, secs, st->session, stop);
    app->call.lock()->running = false;
  });
  if (!started) {
    auto call = c.app.call.lock();
    call->running = false;
    call->log.push_back("the call did not start: no thread to run it on");
  }
  c.page(render_call(c.app, std::nullopt));
}

}  // namespace

std::uint32_t parse_secs(const std::optional<std::string>& text) {
  if (!text) return 3;
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 3;
  std::uint64_t n = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return 3;
    n = n * 10 + static_cast<std::uint64_t>(ch - '0');
    if (n > UINT32_MAX) return 3;
  }
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 8));
}

void register_routes(gateway::Routes& routes) {
  routes.get("/call", start_call);
  gateway::add_call_routes(routes, render_call);
}

}  // namespace calls
