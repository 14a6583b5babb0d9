// One bounded HTTP(S) request to a server named by outside text (a URL in
// a message, a configured service), made with libcurl in this process.
//
// Before anything is sent, the host is resolved and every address it
// gives must be public (see public_ip.h); the checked addresses are pinned
// for the connection (CURLOPT_RESOLVE), and a socket is opened only to one
// of them, so a second DNS answer cannot swap in another. No proxy from
// the environment, no redirect (a 3xx is an answer like any other), no
// cookies, no compressed bodies; the whole exchange has one time limit and
// the body one size limit.
//
// Thread-safe: each call uses its own handle. Blocks up to the policy's
// time limit (plus the resolver's own when a name is resolved).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace core::http {

// Host name -> numeric addresses. The default is the system resolver.
using Resolver = std::function<core::Result<std::vector<std::string>>(const std::string& host)>;

struct Policy {
  bool https_only = true;  // else http and https
  // For tests only, off everywhere else: loopback addresses may be reached
  // (never the LAN or other local space), and plain http is allowed to them
  // even when https_only is set.
  bool allow_loopback = false;
  std::size_t max_body = 1 << 20;
  std::chrono::milliseconds time_limit{12000};
  std::string user_agent;
  Resolver resolve;  // empty: the system resolver
};

struct Request {
  std::string url;
  // Empty: GET. Otherwise POST with this body (form-urlencoded unless
  // content_type says otherwise).
  std::string post_body;
  std::string content_type = "application/x-www-form-urlencoded";
};

struct Answer {
  long status = 0;
  std::string content_type;  // as the server sent it, "" when none
  std::string body;
};

// Error kinds: invalid (not a URL, a scheme or host the policy refuses),
// denied (an address that is not public), not_found (the name does not
// resolve), timeout, io (connection, TLS or transfer failure; a body over
// max_body). Texts are finished sentences naming the host.
core::Result<Answer> fetch(const Request& request, const Policy& policy);
// A GET of `url`.
core::Result<Answer> fetch(const std::string& url, const Policy& policy);

// application/x-www-form-urlencoded text of name=value pairs, in order.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace core::http
