// Network steps of discovery.
#pragma once

#include <netdb.h>

#include <string>
#include <vector>

#include "core/result.h"

namespace sorvaline::discover::detail {

// GET over HTTPS only (redirects too, at most five), certificates checked,
// 6 s for the whole request; the body must be UTF-8 text of at most 1 MiB.
core::Result<std::string> fetch(const std::string& url);

// The socket addresses of host:port; an error text of the resolver.
core::Result<std::vector<sockaddr_storage>> resolve(const std::string& host, uint16_t port);

// A TCP connection attempt with a time-out; true when it was accepted.
bool can_connect(const sockaddr_storage& addr, int timeout_ms);

}  // namespace sorvaline::discover::detail
