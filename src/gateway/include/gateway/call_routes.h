// Routes that follow and answer calls and reach the desktop:
// GET /call/frame, /call/status, /call/incoming, /badge, /notify and
// POST /call/answer. They work on App.call (shell::CallUi) and the App's
// desktop hooks; GET /call itself comes with the outgoing call session.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "gateway/gateway.h"

namespace gateway {

// Builds the call page shown after POST /call/answer (with its note).
using CallPageFn = std::function<std::string(shell::App&, const std::optional<std::string>& note)>;

// A plain framed call page: the note, and the answer form while a call
// rings. Serves until the full call page of the calls subsystem replaces it.
std::string basic_call_page(shell::App& app, const std::optional<std::string>& note);

void add_call_routes(Routes& routes, CallPageFn call_page = basic_call_page);

// The unsigned 64-bit decimal of GET /badge: trimmed, an optional "+";
// anything else is 0.
std::uint64_t parse_badge_count(const std::string& text);

}  // namespace gateway
