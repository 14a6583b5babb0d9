// Small text helpers of the mail engine's network code: the checks a host name must pass
// before it goes into a URL, a command argument or a connection.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "base/ascii.h"
#include "base/debug_form.h"

namespace sorvaline::send {

using base::ascii_lower;
using base::debug_quote;


// True for a DNS host name: dot-separated labels of 1 to 63 ASCII letters,
// digits and hyphens, no label starting or ending with a hyphen, at most 253
// bytes. Single-label names ("localhost") pass; an empty label does not.
bool is_host_name(std::string_view name);

// An e-mail domain as a host name ready for URLs and arguments: ASCII names
// are checked with is_host_name and kept as written (case included); a name
// with non-ASCII letters is converted to its IDNA A-label form first.
// Anything else is refused with a finished sentence.
core::Result<std::string> ascii_domain(std::string_view domain);

// True when `host` names this machine's loopback interface by itself:
// "localhost" (any case, optional trailing dot), an IPv4 literal in 127/8 or
// the IPv6 literal ::1 (with or without brackets). Names are not resolved.
bool is_loopback_host(std::string_view host);


}  // namespace sorvaline::send
