// One send on a worker thread: the SMTP exchange without any lock, then,
// under the store lock, the undeliverable note (on failure) and the end of
// the outbox record.
#include <iostream>

#include "mail/accounts.h"
#include "mail/drafts.h"
#include "mail/oauth.h"
#include "mail/send.h"
#include "mail/sent.h"
#include "sorvaline/text.h"

namespace mail {

sorvaline::send::SmtpConfig smtp_config(const Account& a) {
  sorvaline::send::SmtpConfig cfg;
  cfg.host = sorvaline::text::trim(a.smtp_host).empty() ? a.host : a.smtp_host;
  cfg.port = a.smtp_port;
  cfg.mode = a.smtp_mode;
  cfg.user = a.user;
  auto [credential, xoauth2] = secret(a);
  cfg.pass = credential;
  cfg.xoauth2 = xoauth2;
  cfg.insecure = a.smtp_insecure;
  return cfg;
}

std::string undeliverable_subject(const std::string& subject) { return "Undeliverable: " + subject; }

std::string undeliverable_text(const std::string& to_text, const std::string& subject, const std::string& error) {
  return "This machine could not hand your message to the mail server.\n\nTo: " + to_text + "\nSubject: " + subject +
         "\n\n" + error +
         "\n\nThe copy is kept in Sent, and the message waits in Drafts with its attachments; check the address "
         "there and send it again.\n";
}

DraftAttach draft_attach(const OutAttachment& a) {
  return {a.name, a.mime, std::vector<std::uint8_t>(a.data.begin(), a.data.end())};
}

Draft draft_of(const Outgoing& o) {
  Draft d;
  d.id = o.draft_id;
  d.to = o.to_text;
  d.cc = o.cc_text;
  d.subject = o.subject;
  d.body = o.body;
  d.account = o.account;
  for (const auto& a : o.attachments) d.attachments.push_back(draft_attach(a));
  return d;
}

core::Status smtp_send(const sorvaline::send::SmtpConfig& cfg, const Outgoing& o) {
  std::vector<sorvaline::send::Attachment> atts;
  atts.reserve(o.attachments.size());
  for (const auto& a : o.attachments) atts.push_back({a.name, a.mime, a.data});
  return sorvaline::send::send(cfg, o.from, o.reply_to, o.rcpts, o.subject, o.body, atts, o.message_id);
}

void deliver(shell::App& app, const Czyx& at, const Outgoing& o, const SendFn& send) {
  std::optional<Account> account;
  {
    auto store = shell::lock_sound(app.store);
    for (auto& a : accounts(*store))
      if (a.id == o.account) account = std::move(a);
    if (!account) {
      // The account was removed meanwhile: nothing to send from, and no
      // INBOX of its own to tell; the copy in Sent stays.
      std::cerr << "tovu-contact: send thread: the account of \"" << o.subject << "\" was removed; the message was not sent\n";
      (void)clear_outbox(*store, at);
      return;
    }
  }
  core::Status sent = core::ok();
  if (auto fresh = fresh_account(app, *account); !fresh) sent = fresh.take_error();
  else sent = send(smtp_config(*fresh), o);
  std::optional<std::string> error;
  if (!sent) {
    error = sent.error();
    std::cerr << "tovu-contact: send thread: " << o.from << " could not hand " << o.to_text << " to the server: " << *error
              << "\n";
  }
  auto store = shell::lock_sound(app.store);
  if (!error && !o.draft_id.empty()) (void)delete_draft(*store, o.draft_id);  // gone already is fine
  if (error) {
    // The message goes back to Drafts whole before the note says so; when
    // that fails the record stays and the next start tries again.
    if (auto kept = save_draft(*store, draft_of(o)); !kept) {
      std::cerr << "tovu-contact: send thread: the refused message was not put back in Drafts: " << kept.error()
                << "\n";
      return;
    }
    auto note = save_notice(*store, o.account, kDeliverySender, undeliverable_subject(o.subject),
                            undeliverable_text(o.to_text, o.subject, *error));
    if (!note) {
      // The record stays, so the next start tries again rather than the
      // failure going unreported.
      std::cerr << "tovu-contact: send thread: the undeliverable note was not stored: " << note.error() << "\n";
      return;
    }
  }
  if (auto st = clear_outbox(*store, at); !st) std::cerr << "tovu-contact: send thread: " << st.error() << "\n";
  (void)store->flush();
}

}  // namespace mail
