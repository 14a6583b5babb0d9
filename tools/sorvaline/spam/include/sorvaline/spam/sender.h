// Sender lists and the verdicts that receiving servers leave in headers.
// Pure functions (ban_sender changes only the model it is given); none
// touches the store. Thread-safe for distinct models.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvaline/spam/verdict.h"

namespace sorvaline::spam {

struct Model;

// The sender's address in lower case, or "" when the From text holds none.
std::string sender_addr(std::string_view from);

// Whether the From text matches one blocked/allowed entry: a full address,
// "@domain", "domain" or ".domain" (a domain also matches its subdomains).
bool sender_match(std::string_view from, std::string_view entry);

// Whether the sender's address is in the model's banned senders.
bool sender_banned(const Model& model, std::string_view from);

// Adds the sender's address to the banned senders (the newest 400 stay).
// False when the From text has no address or it is already listed. Does not
// save the model.
bool ban_sender(Model& model, std::string_view from);
// The same on a banned-sender list of its own.
bool ban_sender(std::vector<std::string>& junk_senders, std::string_view from);

// (1.0|0.95, "server") from X-Spam-Flag, X-Spam-Status or the Exchange SCL,
// else (0.6, "auth") for a failed SPF/DKIM/DMARC result, else nothing.
std::optional<Verdict> header_verdict(Headers headers);

// Whether the message passed SPF, DKIM or DMARC.
bool auth_pass(Headers headers);

}  // namespace sorvaline::spam
