/*
 * Carries a request from the program's entry point into the sync engine: copies its fields across,
 * runs the sync on the caller's store, and returns either the engine's error or a summary of its
 * outcome.
 */
#include "sorvaline/entries.h"
#include "sorvaline/sync/sync_mode.h"

namespace sorvaline {

core::Result<SyncSummary> run_account_sync(atrest::AtRest& store, const SyncRequest& request,
                                           const std::function<void(const std::string&)>& progress) {
  sync::SyncModeRequest r;
  r.account_id = request.account_id;
  r.host = request.host;
  r.port = request.port;
  r.user = request.user;
  r.secret = request.secret;
  r.keep = static_cast<std::size_t>(request.keep);
  r.verify = request.verify;
  r.xoauth2 = request.xoauth2;
  auto outcome = sync::run_sync_mode(store, r, progress);
  if (!outcome) return outcome.take_error();
  SyncSummary s;
  s.folders = outcome->folders;
  s.stored = outcome->stored;
  s.notes = std::move(outcome->lines);
  // A failed folder is kept by name alone, so the summary says which, not why.
  for (const auto& f : outcome->failed) s.failed.push_back(f.folder);
  return s;
}

}  // namespace sorvaline
