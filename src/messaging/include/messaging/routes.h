// The gateway routes of the messaging module and the pages they answer:
// GET/POST /compose, GET/POST /files, GET /peers, GET /raw and GET /file.
// Every outside value that reaches a page goes through html_escape.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "gateway/gateway.h"
#include "messaging/state.h"

namespace messaging {

void register_routes(gateway::Routes& routes);

// The direct-compose page: own handle and key, and the form.
std::string render_compose(shell::App& app);
// The file-sending page, with an optional note (shown escaped).
std::string render_files(shell::App& app, const std::string& note);

// The "delivered" page of POST /compose.
struct Delivered {
  std::string peer;    // the peer field as typed
  std::string answer;  // what the receiving store answered
  std::string coord;   // own copy; empty when it could not be stored
  std::optional<std::string> local_error;
  std::optional<std::string> lookup_note;
};
std::string delivered_page(shell::App& app, const Delivered& d);

}  // namespace messaging
