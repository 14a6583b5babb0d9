// The mail client module of the desktop program: its state (the counts
// cache of the polled routes and the folder counts index, found through
// App::modules) and its gateway routes, which take the App's store lock
// themselves, as each says. It owns no threads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gateway/gateway.h"
#include "mail/messages.h"
#include "shell/module.h"

namespace mail {

struct State {
  // The last GET /mail/counts answer made while the store was free; taken
  // after the store lock or alone, never before it.
  std::mutex cache_mu;
  std::optional<std::string> counts_cache;
  // Used only while the store lock is held.
  CountsIndex index;
  // Lets a one-click unsubscribe reach a server on loopback or a private
  // network. Only tests set it; the program never does.
  bool allow_private_unsubscribe = false;
};

// GET /mail/counts, GET /mail/unread, the message action routes, and the
// counts of the mail strip on every mail page.
void register_routes(gateway::Routes& routes);

shell::Module module();

}  // namespace mail
