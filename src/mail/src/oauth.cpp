#include "mail/oauth.h"

#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "sorvaline/records.h"
#include "sorvaline/sync/session.h"

namespace mail {

bool oauth_due(const Account& a, std::uint64_t now) {
  if (a.auth != "xoauth2" || a.oauth_client.empty() || a.oauth_refresh.empty()) return false;
  return a.oauth_expires == 0 || a.oauth_expires <= now + 60;
}

core::Result<Account> refresh_oauth(shell::App& app, const Account& a) {
  const std::string endpoint = a.oauth_endpoint.empty() ? kDefaultTokenEndpoint : a.oauth_endpoint;
  auto got = sorvaline::sync::refresh_access_token(endpoint, a.oauth_client, a.oauth_refresh, kOAuthScope);
  if (!got) return got.take_error();
  const std::uint64_t expires = sorvaline::docs::now_secs() + got->expires_in;
  auto store = shell::lock_sound(app.store);
  // The account as stored now, so an edit made meanwhile is kept.
  for (Account stored : accounts(*store)) {
    if (stored.id != a.id) continue;
    stored.token = got->access_token;
    stored.oauth_refresh = got->refresh_token;
    stored.oauth_expires = expires;
    CORE_TRY(save_account(*store, stored));
    return stored;
  }
  return core::fail("the account is no longer in this store");
}

core::Result<Account> fresh_account(shell::App& app, const Account& a) {
  const std::uint64_t now = sorvaline::docs::now_secs();
  if (!oauth_due(a, now)) return a;
  auto r = refresh_oauth(app, a);
  if (r) return r;
  if (a.oauth_expires != 0 && a.oauth_expires <= now)
    return core::fail("the access token has expired and could not be renewed: " + r.error());
  return a;
}

void refresh_folder_owner(shell::App& app, std::uint8_t z) {
  std::optional<Account> owner;
  {
    auto store = shell::lock_sound(app.store);
    auto target = folder_target(*store, z);
    if (!target || !target->second) return;
    for (auto& a : accounts(*store)) {
      if (a.id == *target->second) {
        owner = std::move(a);
        break;
      }
    }
  }
  if (owner && oauth_due(*owner, sorvaline::docs::now_secs())) (void)fresh_account(app, *owner);
}

void refresh_message_owner(shell::App& app, const Czyx& at) {
  refresh_folder_owner(app, at.z);
  std::optional<Account> owner;
  {
    auto store = shell::lock_sound(app.store);
    if (auto loc = server_location(*store, at)) owner = std::move(loc->account);
  }
  if (owner && oauth_due(*owner, sorvaline::docs::now_secs())) (void)fresh_account(app, *owner);
}

}  // namespace mail
