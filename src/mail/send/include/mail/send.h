// Sending mail: the compose form's routes (POST /mail/send, /mail/draft,
// /mail/draft/delete), the unsubscribe routes that record requests (POST
// /mail/lists/unsub, GET /open), the outbox and the send threads.
//
// A send is first written to the outbox in the store (70.0.1.x), then its
// sent copy is filed, and only then is "sending now" answered; a worker of
// the module's pool hands it to the SMTP server and clears the record. A
// record still there at the next start (the program was killed or closed
// mid-send) is sent then. Store functions run under the caller's store
// lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "atrest/atrest.h"
#include "core/net/pool.h"
#include "core/result.h"
#include "gateway/gateway.h"
#include "gateway/readers.h"
#include "mail/records.h"
#include "shell/app.h"
#include "shell/module.h"
#include "sorvaline/send/send.h"

namespace mail {

inline constexpr std::size_t kMaxAttachmentBytes = 15u * 1024 * 1024;
inline constexpr std::size_t kMaxAttachmentsTotal = 20u * 1024 * 1024;

// One outgoing attachment as uploaded (name already cleaned).
struct OutAttachment {
  std::string name, mime;
  std::string data;
  bool operator==(const OutAttachment&) const = default;
};

struct ComposeForm {
  Form fields;
  std::vector<OutAttachment> attachments;
};

// The compose form, urlencoded or multipart. Errors: the reader's text, or
// "one attachment is over 15 MiB" / "attachments total more than 20 MiB"
// (then `too_large` is set).
struct ComposeError {
  std::string text;
  bool too_large = false;
};
std::variant<ComposeForm, ComposeError> compose_form_from(std::string_view content_type, std::string_view body);

// The stored draft's attachments without those dropped ("drop{i}" in the
// form), then the uploads.
std::vector<OutAttachment> kept_attachments(const std::optional<Draft>& draft, const Form& form,
                                            std::vector<OutAttachment> uploads);

// The forwarded message's attachments ("fwd" names its coordinate) that
// the form does not leave out ("fdrop{i}" for its i-th attachment), taken
// from the store or fetched from its server; none without "fwd". An
// attachment that cannot be had is an error: a forward never goes out
// without one silently.
core::Result<std::vector<OutAttachment>> forwarded_attachments(shell::App& app, const Form& form);

// The recipients of To then Cc: split at ',', ';' and white space; pieces
// holding "@" taken through addr_of; empty ones dropped, duplicates kept.
std::vector<std::string> recipient_list(std::string_view to, std::string_view cc);

// One message waiting in the outbox.
struct Outgoing {
  std::string account;  // the sending account's id
  std::string from;
  std::optional<std::string> reply_to;
  std::vector<std::string> rcpts;
  std::string to_text, subject, body;
  // The Cc text and the draft the message was sent from ("" for none):
  // until a server takes the message its draft stays, and a refused
  // message goes back there whole, attachments included.
  std::string cc_text, draft_id;
  std::vector<OutAttachment> attachments;
  std::uint64_t at = 0;
  // Chosen before the sent copy is filed, so the copy and the message the
  // server may file itself carry one Message-ID.
  std::string message_id;
  bool operator==(const Outgoing&) const = default;
};

inline constexpr const char* kOutboxTitle = "mail outbox";
inline constexpr const char* kOutboxKind = "mail-outbox";
// Outbox records live at 70.0.1.1 .. 70.0.1.254.
bool is_outbox_at(const Czyx& at);

json outgoing_json(const Outgoing& o);
std::optional<Outgoing> outgoing_from_json(const json& j);

// Writes the message at a free outbox seat; "too many messages are waiting
// to be sent" when none is free.
core::Result<Czyx> put_outbox(atrest::AtRest& store, const Outgoing& o);
// Readable records in coordinate order; unreadable ones are skipped (and
// left in place).
std::vector<std::pair<Czyx, Outgoing>> pending_outbox(const atrest::AtRest& store);
core::Status clear_outbox(atrest::AtRest& store, const Czyx& at);

// The SMTP settings of an account: the SMTP host, else the IMAP host; the
// access token with XOAUTH2 for such an account, else the password.
sorvaline::send::SmtpConfig smtp_config(const Account& a);

// The undeliverable note's sender, subject and text.
inline constexpr const char* kDeliverySender = "Mail Delivery System <mailer-daemon@localhost>";
std::string undeliverable_subject(const std::string& subject);
std::string undeliverable_text(const std::string& to_text, const std::string& subject, const std::string& error);
// An outgoing attachment as a draft keeps it.
DraftAttach draft_attach(const OutAttachment& a);
// The draft a refused message goes back to: its fields as sent, its
// attachments whole.
Draft draft_of(const Outgoing& o);

// The SMTP exchange itself; a seam for tests.
using SendFn = std::function<core::Status(const sorvaline::send::SmtpConfig&, const Outgoing&)>;
core::Status smtp_send(const sorvaline::send::SmtpConfig& cfg, const Outgoing& o);

// One send, on a worker: the account as stored now (its token renewed
// when due), the SMTP exchange; on success the draft it came from goes; on
// failure the standard-error line, the message kept as a draft (the one it
// came from, else a new one) and the undeliverable note in that account's
// INBOX; then the record cleared.
void deliver(shell::App& app, const Czyx& at, const Outgoing& o, const SendFn& send = smtp_send);

struct SendState {
  core::net::WorkerPool pool{16};
  SendFn send = smtp_send;
};

void register_send_routes(gateway::Routes& routes);
shell::Module send_module();

}  // namespace mail
