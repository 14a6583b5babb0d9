// The published-pages module: GET/POST /publish, GET /page (the banner
// page) and /page/view (the page itself, sandboxed), GET /search,
// POST /rate and POST /__tovu_submit.
#pragma once

#include "gateway/gateway.h"
#include "shell/app.h"
#include "shell/module.h"

namespace pages {

shell::Module module();
void register_routes(gateway::Routes& routes);

// The publish page.
std::string render_publish(shell::App& app);

}  // namespace pages
