// The call routes: GET /call shows the call page and starts an outgoing
// call on the calls module's call thread; GET /call/status, /call/frame
// and /call/incoming follow the calls; POST /call/answer answers or
// declines the ringing one. Every one works on the module's State and is
// refused when calls are not built in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "calls/session.h"
#include "gateway/gateway.h"

namespace calls {

// The "secs" of GET /call: digits with an optional "+" that fit 32 bits,
// clamped to 1..=8; anything else 3.
std::uint32_t parse_secs(const std::optional<std::string>& text);

// The page a second GET /call gets while a call runs.
inline constexpr const char* kBusyNote =
    "a call is already running \xE2\x80\x94 wait until it has finished before you start another";

void register_routes(gateway::Routes& routes);

}  // namespace calls
