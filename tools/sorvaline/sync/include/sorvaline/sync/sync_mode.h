// The engine program's sync: one account synchronised into the store with
// the program's defaults. The connection is secured as the account says:
// an account whose "tls" is false (the STARTTLS service, as discovery can
// answer) and any sync on port 143 use STARTTLS; everything else implicit
// TLS. List mail without a rule is filed into the local Newsletters folder.
#pragma once

#include <cstdint>
#include <string>

#include "atrest/atrest.h"
#include "core/result.h"
#include "sorvaline/sync/account_sync.h"

namespace sorvaline::sync {

struct SyncModeRequest {
  std::string account_id;  // empty: no stored account (options only)
  std::string host;
  uint16_t port = 993;
  std::string user;
  std::string secret;
  std::size_t keep = 50;
  bool verify = true;
  bool xoauth2 = false;
};

core::Result<SyncOutcome> run_sync_mode(atrest::AtRest& store, const SyncModeRequest& request,
                                        const Progress& progress);

// True when the stored account with this id asks for STARTTLS ("tls" false).
bool account_wants_starttls(const atrest::AtRest& store, const std::string& account_id);

}  // namespace sorvaline::sync
