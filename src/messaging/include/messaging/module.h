// The messaging module as the program's wiring lists it, and the handler
// every served peer channel (direct or relay circuit) runs.
#pragma once

#include <memory>

#include "shell/module.h"
#include "transport/serve.h"

namespace messaging {

// State (loaded from the side files on first use, at the latest when the
// module starts), routes, and the page frame's view of inbox and groups.
shell::Module module();

// A fresh handler per authenticated channel; the channel's unfinished
// file transfers go with it when the session ends.
transport::SessionFactory peer_sessions(std::shared_ptr<shell::App> app);

}  // namespace messaging
