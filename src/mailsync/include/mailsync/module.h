// The mail sync module: its state, its routes (GET /mail/sync/state,
// GET /mail/sync/status, POST /mail/sync, GET and POST /mail/settings/auto)
// and its threads (the opening sync, the watch supervisor and its
// watchers, user jobs, folder refreshes, discoveries), stopped with the
// program.
#pragma once

#include <optional>
#include <string>

#include "gateway/gateway.h"
#include "mailsync/state.h"
#include "shell/module.h"

namespace mailsync {

void register_routes(gateway::Routes& routes);

// The sync status page.
std::string render_sync_status(shell::App& app);
// The waiting page of an account lookup.
std::string page_lookup_wait(const std::string& address, const std::string& refresh,
                             std::optional<std::uint8_t> folder);

shell::Module module();

}  // namespace mailsync
