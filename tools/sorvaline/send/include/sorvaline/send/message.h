// Building the Internet message of an outgoing mail (GMime underneath).
#pragma once

#include <string>
#include <vector>

#include "core/result.h"
#include "sorvaline/send/address.h"
#include "sorvaline/send/send.h"

namespace sorvaline::send {

struct Outgoing {
  Mailbox from;
  std::vector<Mailbox> to;
  std::optional<Mailbox> reply_to;
  std::string subject;
  std::string body;
  std::vector<Attachment> attachments;
  std::string message_id;  // without angle brackets; empty: a new one
};

// A new Message-ID (without angle brackets) for mail from that address.
core::Result<std::string> new_message_id(const std::string& from_address);

// A parsed and checked content type.
struct ContentType {
  std::string type, subtype;
  std::string params;  // the text after the first ";" (may be empty)
};

// Checks "type/subtype[; name=value]...". Errors are short phrases used after
// "bad content type \"...\": ".
core::Result<ContentType> parse_content_type(std::string_view text);

// The message bytes with CRLF line ends: From, To, Subject (RFC 2047 when
// not ASCII), Date (now), Reply-To when given, Message-ID, MIME-Version;
// a single text/plain; charset=utf-8 part, or multipart/mixed with the text
// first and one Base64 part per attachment in order.
// Fails with "message: ..." or "bad content type ...".
core::Result<std::string> build_message(const Outgoing& mail);

}  // namespace sorvaline::send
