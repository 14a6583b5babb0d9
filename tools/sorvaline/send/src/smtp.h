// The SMTP exchange over libcurl.
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "sorvaline/send/send.h"

namespace sorvaline::send::detail {

// How one submission is carried out; computed apart from the network so the
// security choices can be checked on their own.
struct Plan {
  std::string url;            // smtp:// or smtps://, path = greeting name
  bool require_tls = false;   // STARTTLS, which must succeed
  bool credentials = false;   // user and password given to the client
};

core::Result<Plan> plan(const SmtpConfig& cfg);

// Sends `message` with the envelope sender and recipients (bare addresses).
// The error text is the client's own.
core::Status deliver(const SmtpConfig& cfg, const Plan& plan, const std::string& envelope_from,
                     const std::vector<std::string>& envelope_to, const std::string& message);

}  // namespace sorvaline::send::detail
