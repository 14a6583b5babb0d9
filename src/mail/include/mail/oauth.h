// Renewing the access token of an XOAUTH2 account before it is used.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "mail/records.h"
#include "shell/app.h"

namespace mail {

inline constexpr const char* kDefaultTokenEndpoint = "https://login.microsoftonline.com/consumers/oauth2/v2.0/token";
inline constexpr const char* kOAuthScope = "https://outlook.office.com/IMAP.AccessAsUser.All offline_access";

// An XOAUTH2 account that can be refreshed (client id and refresh token
// given) and whose token has run out, runs out within a minute, or has no
// known lifetime.
bool oauth_due(const Account& a, std::uint64_t now);

// Asks the token endpoint for a new access token (no lock held), then,
// under the App's store lock, stores it (with the new refresh token and
// the lifetime) in the account as it is stored now. Returns that account.
core::Result<Account> refresh_oauth(shell::App& app, const Account& a);

// The account ready to log in: refreshed first when oauth_due. A failed
// refresh is an error only when the stored token is known to be expired;
// otherwise the stored token is tried.
core::Result<Account> fresh_account(shell::App& app, const Account& a);

// Renews, when due, the token of the account owning the folder on plane
// z, so a server call made next under the store lock logs in with a live
// token. Takes the store lock itself: call it without holding it.
void refresh_folder_owner(shell::App& app, std::uint8_t z);
// The same for the account that reaches the message at `at` where it is
// on its server (it may be shown in another account's folder).
void refresh_message_owner(shell::App& app, const Czyx& at);

}  // namespace mail
