// Routes that reach the desktop through the App's hooks: GET /badge sets
// the icon's count, GET /notify shows a notification. Both act, so only
// the gateway's own pages may use them.
#pragma once

#include <cstdint>
#include <string>

#include "gateway/gateway.h"

namespace gateway {

void add_desktop_routes(Routes& routes);

// The unsigned 64-bit decimal of GET /badge: trimmed, an optional "+";
// anything else is 0.
std::uint64_t parse_badge_count(const std::string& text);

}  // namespace gateway
