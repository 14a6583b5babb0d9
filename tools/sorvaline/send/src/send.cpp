/*
 * Turns account settings and the parts of a mail into a message and hands it to the SMTP server.
 * Addresses are parsed into an Outgoing, build_message makes the bytes, detail::plan picks the URL
 * and the TLS and login rules, and detail::deliver does the exchange. The first failing step ends
 * the call, so no connection is opened until input, message and plan have been accepted.
 */
#include "sorvaline/send/send.h"

#include "smtp.h"
#include "sorvaline/send/address.h"
#include "sorvaline/send/message.h"
#include "sorvaline/send/text.h"
#include "base/ascii.h"

namespace sorvaline::send {
core::Status send(const SmtpConfig& cfg, const std::string& from,
                  const std::optional<std::string>& reply_to, const std::vector<std::string>& to,
                  const std::string& subject, const std::string& body,
                  const std::vector<Attachment>& attachments, const std::string& message_id) {
  std::string host(base::trim(cfg.host));
  if (host.empty()) return core::fail("no SMTP server configured for this account");
  Outgoing mail;
  auto sender = parse_mailbox(base::trim(from));
  if (!sender) return core::fail("bad From address " + debug_quote(from) + ": " + sender.error());
  mail.from = std::move(*sender);
  // One bad recipient refuses the whole mail, even if those before it parsed.
  for (const auto& r : to) {
    auto m = parse_mailbox(base::trim(r));
    if (!m) return core::fail("bad recipient address " + debug_quote(r) + ": " + m.error());
    mail.to.push_back(std::move(*m));
  }
  if (mail.to.empty()) return core::fail("no recipients");
  // A Reply-To of blanks counts as none and is not parsed.
  if (reply_to && !base::trim(*reply_to).empty()) {
    std::string_view t = base::trim(*reply_to);
    auto m = parse_mailbox(t);
    if (!m) return core::fail("bad Reply-To address " + debug_quote(t) + ": " + m.error());
    mail.reply_to = std::move(*m);
  }
  mail.subject = subject;
  mail.body = body;
  mail.attachments = attachments;
  mail.message_id = message_id;
  auto bytes = build_message(mail);
  if (!bytes) return bytes.take_error();

  // plan accepts no blanks in a host, so it gets the trimmed copy.
  SmtpConfig trimmed = cfg;
  trimmed.host = host;
  auto p = detail::plan(trimmed);
  if (!p) return core::fail("tls: " + p.error());
  std::vector<std::string> rcpts;
  // The envelope takes bare addresses; deliver adds the angle brackets.
  for (const auto& m : mail.to) rcpts.push_back(m.address);
  auto sent = detail::deliver(trimmed, *p, mail.from.address, rcpts, *bytes);
  if (!sent) {
    return core::fail("smtp " + cfg.host + ":" + std::to_string(cfg.port) + ": " + sent.error());
  }
  return core::ok();
}

}  // namespace sorvaline::send
