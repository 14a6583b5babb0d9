// Mail accounts: the accounts document (70.0.0.2), the settings form's
// builder and checks, and how an account is named and logs in.
//
// Store functions run under the caller's store lock; the rest is pure.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"

namespace mail {

// The accepted elements of "accounts", in document order; empty when the
// document is absent or unreadable.
std::vector<Account> accounts(const atrest::AtRest& store);

// Replaces the first account with the same id, else appends. A document
// that is there but cannot be read is left untouched (error).
core::Status save_account(atrest::AtRest& store, const Account& account);

// The settings form without checks (to show a refused form again).
Account draft_account(const Form& form);

// The checked account, or the message for the user.
core::Result<Account> account_from_form(const Form& form, const std::vector<Account>& existing);

// Trimmed user, else trimmed name, else the id as stored.
std::string account_label(const Account& a);

// (token, true) for an XOAUTH2 account, else (password, false).
std::pair<std::string, bool> secret(const Account& a);

}  // namespace mail
