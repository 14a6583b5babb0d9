// Messages taken out of a relay's mailbox. The relay names the sender,
// and the name is the depositor's choice, so a message counts as that
// sender's only when the sealed operation carries a proof made with the
// key pinned for that handle (mailbox/sender_proof.h). Any other is kept
// with the verdict "unverified" beside the name, and it creates no group
// and starts no agent. A name with control or invisible characters is
// refused.
//
// Runs on the relay client's thread; takes the store lock, then the inbox
// and groups locks, one at a time.
#pragma once

#include <optional>
#include <string>

#include "messaging/state.h"

namespace messaging {

struct MailboxMessage {
  std::string coord;      // the stored record, "c.z.y.x"
  std::string from;       // the handle the mailbox names
  bool verified = false;  // the pinned key of the named sender proved it
  bool again = false;     // already held at `coord`: nothing was stored now
};

// Stores the opened text as an "in" message delivered by the mailbox and
// adds its inbox line (and the group it names, when verified). `envelope`
// is the sealed envelope's identity (its SHA-256 in hex): a message whose
// envelope, or whose sender and message identity, is already held is not
// stored again and comes back with `again` and the seat it has. Errors:
// "the mail is not JSON: …", the seat's, "writing …", "flush: …".
core::Result<MailboxMessage> store_mailbox_message(Messaging& m, const std::string& from, const std::string& text,
                                                   const std::optional<std::string>& envelope = std::nullopt);

// Hands the stored message's "text" to the agent, when one is set and the
// sender was proven (an unproven name could aim the agent's reply at
// anyone).
void agent_react_mailbox(Messaging& m, const MailboxMessage& stored, const std::string& text);

}  // namespace messaging
