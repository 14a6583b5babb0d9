// Network steps of discovery.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"

namespace sorvaline::discover::detail {

// GET over HTTPS only (redirects too, at most five), certificates checked,
// 6 s for the whole request; the body must be UTF-8 text of at most 1 MiB.
core::Result<std::string> fetch(const std::string& url);

// The numeric addresses of a host, at least one; else the resolver's
// reason, lower-cased to follow a colon.
core::Result<std::vector<std::string>> resolve(const std::string& host);

}  // namespace sorvaline::discover::detail
