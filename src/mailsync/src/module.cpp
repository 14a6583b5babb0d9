/*
 * Ties mail syncing into the application: start puts the account watchers and the opening sync on
 * the state's job pool, and stop ends that pool.
 */
#include <cstdlib>

#include "shell/stop_pool.h"
#include "mailsync/jobs.h"
#include "mailsync/module.h"
#include "mailsync/watch.h"

namespace mailsync {

shell::Module module() {
  // The callbacks share this holder, which stays empty until add_state fills it. So add_state has
  // to run before start, which uses the state without a check; stop accepts an empty holder.
  auto state = std::make_shared<std::shared_ptr<State>>();
  shell::Module m;
  m.name = "mail sync";
  m.add_state = [state](shell::ModuleStates& s, const shell::Args&) {
    *state = std::make_shared<State>();
    s.add(*state);
  };
  m.register_routes = register_routes;
  m.start = [state](const shell::ModuleContext& c) -> core::Status {
    State& st = **state;
    // No poll value, or one below 10, means no watchers: 9 is passed over, 10 starts them.
    if (c.args.poll && *c.args.poll >= 10) {
      std::uint64_t poll = *c.args.poll;
      auto app = c.app;
      if (!st.jobs.submit([app, poll](std::stop_token stop) { supervise(app, poll, stop); }, "the account watchers"))
        return core::fail("no thread for the account watchers");
    }
    // Headless runs sync on open only when asked (TC_AUTO_SYNC, any value).
    if (!c.args.headless || std::getenv("TC_AUTO_SYNC") != nullptr) {
      auto app = c.app;
      if (!st.jobs.submit([app](std::stop_token stop) { opening_sync(*app, stop); }, "the opening sync"))
        return core::fail("no thread for the opening mail sync");
    }
    return core::ok();
  };
  m.stop = [state](core::net::Deadline d) {
    if (*state) shell::stop_pool((*state)->jobs, d, "mail sync");
  };
  return m;
}

}  // namespace mailsync
