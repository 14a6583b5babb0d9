// The relay client module. With a relay address (--reach, else the
// "reach" setting) it keeps this program registered at its home relay and
// serves the circuits offered there, taking mailbox deliveries into the
// inbox; it gives messaging its relay routes (lookup, presence, sends
// through a circuit with the mailbox fall-back) and serves GET /relay and
// POST /relay/settings.
//
// Threads: the registration cycle and the circuit threads, started by
// start and joined by stop.
#pragma once

#include <optional>
#include <string>

#include "shell/app.h"
#include "shell/module.h"

namespace relay_client {

shell::Module module();

// The relay page, with an optional note (shown escaped).
std::string render_relay_help(shell::App& app, const std::optional<std::string>& note);

}  // namespace relay_client
