// Mailbox names as IMAP servers send them: modified UTF-7 (RFC 3501
// 5.1.3), where "&" opens a run of UTF-16 in a Base64 variant ("," for "/")
// and "-" closes it, "&-" being a plain "&". Commands keep the name as the
// server sent it; only what a person reads is decoded.
#pragma once

#include <string>
#include <string_view>

namespace sorvaline::imap {

// The name for display: UTF-8. A name that is not valid modified UTF-7
// (an unclosed run, a stray Base64 character, a lone surrogate) is shown
// as it was sent.
std::string display_mailbox_name(std::string_view name);

}  // namespace sorvaline::imap
