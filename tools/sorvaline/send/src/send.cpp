#include "sorvaline/send/send.h"

#include "smtp.h"
#include "sorvaline/send/address.h"
#include "sorvaline/send/message.h"
#include "sorvaline/send/text.h"

namespace sorvaline::send {
namespace {

std::string_view trim(std::string_view s) {
  auto ws = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

core::Status send(const SmtpConfig& cfg, const std::string& from,
                  const std::optional<std::string>& reply_to, const std::vector<std::string>& to,
                  const std::string& subject, const std::string& body,
                  const std::vector<Attachment>& attachments) {
  std::string host(trim(cfg.host));
  if (host.empty()) return core::fail("no SMTP server configured for this account");
  Outgoing mail;
  auto sender = parse_mailbox(trim(from));
  if (!sender) return core::fail("bad From address " + debug_quote(from) + ": " + sender.error());
  mail.from = std::move(*sender);
  for (const auto& r : to) {
    auto m = parse_mailbox(trim(r));
    if (!m) return core::fail("bad recipient address " + debug_quote(r) + ": " + m.error());
    mail.to.push_back(std::move(*m));
  }
  if (mail.to.empty()) return core::fail("no recipients");
  if (reply_to && !trim(*reply_to).empty()) {
    std::string_view t = trim(*reply_to);
    auto m = parse_mailbox(t);
    if (!m) return core::fail("bad Reply-To address " + debug_quote(t) + ": " + m.error());
    mail.reply_to = std::move(*m);
  }
  mail.subject = subject;
  mail.body = body;
  mail.attachments = attachments;
  auto bytes = build_message(mail);
  if (!bytes) return bytes.take_error();

  SmtpConfig trimmed = cfg;
  trimmed.host = host;
  auto p = detail::plan(trimmed);
  if (!p) return core::fail("tls: " + p.error());
  std::vector<std::string> rcpts;
  for (const auto& m : mail.to) rcpts.push_back(m.address);
  auto sent = detail::deliver(trimmed, *p, mail.from.address, rcpts, *bytes);
  if (!sent) {
    return core::fail("smtp " + cfg.host + ":" + std::to_string(cfg.port) + ": " + sent.error());
  }
  return core::ok();
}

}  // namespace sorvaline::send
