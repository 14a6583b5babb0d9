// The RFC 8058 one-click unsubscribe request, sent by the program itself:
// a POST of "List-Unsubscribe=One-Click" to the list's own https URL.
// Outside data names the target, so it goes through core::http: public
// addresses only (never this machine, the gateway, another local service
// or the LAN), the checked address pinned, no redirect.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"

namespace mail {

struct OneClickOptions {
  std::chrono::milliseconds timeout{15000};
  // Only for tests against a server on loopback (plain http allowed
  // there); off in the program.
  bool allow_private = false;
};

// Ok only when the list's server answered 2xx; otherwise the reason
// ("the list's server answered HTTP 500", the refusal of a local target,
// or the transfer's error).
core::Status send_one_click(const std::string& url, const OneClickOptions& opts = {});

}  // namespace mail
