// The call page: the call form, the live status block its scripts keep
// current, the answer form while a call rings, and the newest frame.
#pragma once

#include <optional>
#include <string>

#include "shell/app.h"

namespace calls {

struct State;

// Reads the call state twice, each time only to copy; every outside text
// is escaped, and the log lines reach the page as plain text only.
std::string render_call(shell::App& app, State& st, const std::optional<std::string>& note);

}  // namespace calls
