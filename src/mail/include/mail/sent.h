// Messages the mail client writes itself: the sent copy of an outgoing
// message and a local notice to the user (the undeliverable note). Both
// are local records (server uid 0, no source keys), so no sync ever takes
// them for server mail, matches a server message to them or sweeps them;
// only a server copy of the very message (same Message-ID) stored in the
// same plane replaces a sent copy.
//
// Run under the caller's store lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"
#include "sorvaline/translator/parts.h"

namespace mail {

// "DD-Mon-YYYY hh:mm:ss +0000" (UTC) for whole Unix seconds.
std::string imap_date(std::uint64_t secs);
std::string imap_now();

struct SentCopy {
  std::string from, to, cc, subject, text, reply_to;
  std::vector<std::string> attachments;  // file names, in order
  // "<id>" of the message sent; a server that files its own copy of it
  // replaces this one at its next sync (matched by this header).
  std::string message_id;
  // The attachments' bytes, kept (sealed) with the copy so it gives back
  // what was sent.
  std::vector<sorvaline::translator::FetchedPart> kept;
};

// The plane of the account's Sent folder on its server: the first row of
// the folder table owned by that account id whose last path segment holds
// "sent" (ASCII case ignored) and whose index is a whole number.
std::optional<std::uint8_t> server_sent_for(const atrest::AtRest& store, std::string_view account_id);

// Files the copy, marked seen, and returns where it now lives. With a Sent
// folder on the account's server the copy is a local record in that
// folder's plane (found where the user looks for sent mail, and kept by
// every sync); without one it goes into the local folder "Sent" (or
// "Sent ({label})" when the store holds two or more accounts).
core::Result<Czyx> save_sent_copy(atrest::AtRest& store, const SentCopy& copy, const Account& account);

// Stores a seen notice in an account's INBOX. The account is the one whose
// id equals `account_key` exactly, else the first whose id, label or name
// matches it ignoring case; with none the trimmed key is the account id.
core::Result<Czyx> save_notice(atrest::AtRest& store, std::string_view account_key, const std::string& sender,
                               const std::string& subject, const std::string& text);

}  // namespace mail
