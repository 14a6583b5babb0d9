// The two modes whose engines live in other libraries: the account sync and
// the account discovery. Their libraries fill these entries in (one file
// each: src/sync_entry.cpp and src/discover_entry.cpp); the command line
// around them (options, password line, account lookup, printed results and
// exit statuses) stays in cli.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"

namespace sorvaline {

struct SyncRequest {
  std::string account_id;  // empty without --account
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string secret;  // password, or access token for XOAUTH2
  std::uint64_t keep = 50;
  bool verify = true;  // certificate checks (off with --insecure)
  bool xoauth2 = false;
};

struct SyncSummary {
  std::uint64_t folders = 0;
  std::uint64_t stored = 0;
  std::vector<std::string> notes;  // printed on stderr after the run
  std::vector<std::string> failed;  // folders that did not sync: the run failed
};

// One account sync into the store; progress lines go to `progress` as they
// come. Error: the sync's failure text.
core::Result<SyncSummary> run_account_sync(atrest::AtRest& store, const SyncRequest& request,
                                           const std::function<void(const std::string&)>& progress);

// The one JSON answer line of a discovery for the address and password.
core::Result<std::string> discover_answer(const std::string& address, const std::string& password);

}  // namespace sorvaline
