/*
 * Describes the pages module to the shell: one hook adds its State, the other registers its
 * routes.
 */
#include "pages/module.h"

#include <memory>

#include "pages/state.h"

namespace pages {

shell::Module module() {
  shell::Module m;
  m.name = "pages";
  m.add_state = [](shell::ModuleStates& s, const shell::Args&) { s.add(std::make_shared<State>()); };
  m.register_routes = [](gateway::Routes& r) { register_routes(r); };
  return m;
}

}  // namespace pages
