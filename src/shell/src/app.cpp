/*
 * Joins file names to directories and builds the shared record out of its parts, moving the store,
 * module states and most strings.
 */
#include "shell/app.h"

namespace shell {

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  // "/a/" and "b" give "/a/b", without a second slash.
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

App::App(AppParts p)
    : store(std::move(p.store)),
      signing_key(p.signing_key),
      handle(std::move(p.handle)),
      token(std::move(p.token)),
      data_dir(p.data_dir),
      reach(std::move(p.reach)),
      relays(std::move(p.relays)),
      agent_cmd(std::move(p.agent_cmd)),
      sidecar_key(p.sidecar_key),
      form_target(p.form_target),
      page_class(p.page_class),
      desktop(std::move(p.desktop)),
      modules(std::move(p.modules)) {}

}  // namespace shell
