// SMTP submission: one outgoing mail built as an Internet message and handed
// to the account's outgoing server.
//
// `send` holds no shared state and may run on many threads at once; it
// blocks its thread for the whole exchange.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace sorvaline::send {

struct SmtpConfig {
  std::string host;       // submission server; also the TLS server name
  uint16_t port = 587;
  std::string mode;       // "ssl" implicit TLS, "none" no TLS, else STARTTLS (required)
  std::string user;
  std::string pass;
  bool insecure = false;  // certificate checks off, by the account owner's choice
  bool xoauth2 = false;   // `pass` is an OAuth access token, sent with AUTH XOAUTH2
};

struct Attachment {
  std::string name;          // file name for Content-Disposition
  std::string content_type;  // "type/subtype; params"
  std::string data;          // the file's bytes
};

// Builds and sends one message. Errors, in the order they are checked:
// "no SMTP server configured for this account", "bad From address ...",
// "bad recipient address ...", "no recipients", "bad Reply-To address ...",
// "bad content type ...", "message: ...", "tls: ...", "smtp host:port: ...".
// In mode "none" the password is only sent to a loopback server; elsewhere
// the message goes without authentication rather than with a readable
// password.
core::Status send(const SmtpConfig& cfg, const std::string& from,
                  const std::optional<std::string>& reply_to, const std::vector<std::string>& to,
                  const std::string& subject, const std::string& body,
                  const std::vector<Attachment>& attachments, const std::string& message_id = "");

// Test seam: a PEM file of CAs trusted instead of the system store by every
// submission of this process (empty: the system store). Thread-safe.
void set_ca_file(std::string path);

}  // namespace sorvaline::send
