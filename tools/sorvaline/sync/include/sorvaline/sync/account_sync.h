// One IMAP account brought into the mail plane of the store in one blocking
// call: folders listed and planned, each server folder's newest messages
// compared with what the store holds and only new ones fetched, every new
// message translated, judged by the spam filter, filed by the user's rules
// or into Junk, and stored; records that no longer match the server are
// removed, the Bayes model trained, the folder table written, the store
// flushed. The server is never changed (LIST, SELECT, FETCH, LOGOUT only).
//
// The caller holds exclusive use of the store for the whole call, except
// while between_folders runs; progress runs on the calling thread. Not
// thread-safe beyond that. A stop asked through the request's token, or its
// deadline passing, cuts the server exchange under way and ends the run at
// once: what was filed stays, the rest of the run's work is left for the
// next one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "core/net/deadline.h"
#include "core/result.h"
#include "sorvaline/sync/session.h"
#include "sorvaline/sync/source.h"

namespace sorvaline::sync {

// A server folder the run could not read (its SELECT or a FETCH failed):
// its records stay as they were.
struct FolderFailure {
  std::string folder;
  std::string error;
  bool operator==(const FolderFailure&) const = default;
};

struct SyncOutcome {
  std::vector<std::string> lines;  // warnings and notes, in order
  std::size_t stored = 0;          // message records written in this run
  std::size_t records = 0;         // records in the whole store afterwards
  uint8_t folders = 0;             // server folders selected
  // Folders that did not sync, in run order. A run with any is not a
  // success, though what it did sync is stored and counted above.
  std::vector<FolderFailure> failed;
  // Messages stored under an earlier sign-in of the account (another host
  // or login name) that the mailbox it signs in to now does not hold:
  // removed, and the server's own taken (the lines say which folders).
  std::size_t replaced = 0;
  // The earlier sign-ins those were stored under ("bob on imap.example.org"),
  // each once, in the order met.
  std::vector<std::string> replaced_from;
  // Another user wrote to the store while between_folders ran: the run
  // ended there (what it stored is counted) and a new run should go on.
  bool store_changed = false;
};

// "INBOX, Sent": the names of the failed folders, in order.
std::string failed_names(const SyncOutcome& o);

// "INBOX (fetch failed: ...), Junk (select failed: ...)": the failed
// folders with why, in order.
std::string failed_folders(const std::vector<FolderFailure>& failed);

// "replaced 3 message(s) stored under the earlier sign-in (bob on host)",
// or empty when the run replaced nothing: what a changed sign-in cost.
std::string replaced_note(const SyncOutcome& o);

using Progress = std::function<void(const std::string&)>;

struct SyncRequest {
  std::string account;      // account id: owns this account's folder rows
  ServerSettings server;
  std::size_t keep = 50;    // newest messages kept per server folder
  std::optional<std::string> only_folder;
  // Mail with mailing-list headers and no rule goes to the local
  // Newsletters folder (the engine program's default).
  bool file_list_mail = false;
  // Bytes of message bodies one FETCH may bring; a larger message comes
  // alone. Bounds what a run holds in memory while fetching. Memory a run
  // touches first costs a page fault per page, dear on a busy machine: at
  // 64 MiB a 10,000-message first sync faulted some 50,000 pages, at 8 MiB
  // some 13,000, for a FETCH more per 8 MiB.
  std::size_t fetch_budget = std::size_t{8} << 20;
  // A folder with more than one batch to fetch is fetched over a second
  // session too, when the run has three cores or more, opened with this
  // (empty: login_session); a seam for tests.
  std::function<core::Result<Session>(const ServerSettings&)> open_second_session;
  // The cores the run sizes its threads for; 0: those this process may
  // run on. A seam for tests that need the two-session path anywhere.
  std::size_t cores = 0;
  // Put before each TC_SYNC_TRACE line on standard error: the calling
  // program's own diagnostic prefix (the desktop program's "tovu-contact: ").
  std::string trace_prefix;
  // The run ends with "the sync was stopped before it finished" once this
  // is asked to stop, and with "the sync ran out of time before it
  // finished" (a timeout) once the deadline passes.
  std::stop_token stop;
  core::net::Deadline deadline = core::net::Deadline::never();
  // Called between two server folders once every message fetched so far is
  // stored and the folder table written: the caller may let other users of
  // the store in. When one of them wrote to the store meanwhile, the run's
  // picture of it is stale: the run ends there, keeping what it stored,
  // with store_changed set.
  std::function<void()> between_folders;
};

core::Result<SyncOutcome> sync_account(atrest::AtRest& store, const SyncRequest& request, const Progress& progress);

// The short form of a duration used by the trace lines: 1.5s, 250ms, 12µs.
std::string short_duration(std::chrono::nanoseconds d);

}  // namespace sorvaline::sync
