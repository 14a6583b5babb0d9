// Mailbox parsing for outgoing mail: "Display Name <user@domain>" or a bare
// "user@domain". Checked by our own rules before any message is built, so a
// header or an SMTP command line can never be bent by an address.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace sorvaline::send {

struct Mailbox {
  std::string name;     // display name, unquoted; may be empty
  std::string address;  // user@domain as written
};

// Parses an already trimmed mailbox. Errors (the address error texts):
// "missing domain or user", "invalid email user", "invalid email domain",
// "unbalanced angle bracket", "invalid input".
core::Result<Mailbox> parse_mailbox(std::string_view text);

// The address part of a valid `user@domain`, checked the same way.
core::Status check_address(std::string_view address);

}  // namespace sorvaline::send
