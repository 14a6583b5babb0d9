// Mail sync in the desktop program: the user's sync job, the opening sync,
// folder refreshes, the account watchers and account set-up from an
// address, with the slots pages poll to follow them.
//
// Every thread here is owned by the module and stops with the program:
// each waits on the module's stop token, every server exchange is bounded,
// and a running engine sync ends at the stop (its connection is cut).
//
// Lock order: the store lock, then the job lock; the job lock, the seen
// lock and the set-up lock are held only for a few field updates.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/net/pool.h"
#include "mail/records.h"
#include "shell/locked.h"

namespace mailsync {

// The current or last sync job. failed and folder mean something only once
// result is set.
struct SyncJob {
  std::string label;
  std::vector<std::string> progress;  // oldest first
  std::optional<std::string> result;
  bool failed = false;
  std::uint8_t folder = 0;
  std::uint64_t accounts_total = 0;
  std::uint64_t accounts_done = 0;
};

// What discovery found, with how it found it, for the confirm step.
struct FoundAccount {
  mail::Account account;
  std::string source;    // where the IMAP setting came from
  std::string smtp_how;  // "named", "answered", "guessed"; empty: no SMTP answer
};

// A discovery's outcome: the account found, or the failure text.
using LookupResult = std::variant<FoundAccount, std::string>;

// The one pending account discovery.
struct AutoLookup {
  std::string address;
  std::optional<LookupResult> result;
};

// A job's lines beyond this many are dropped, oldest first.
inline constexpr std::size_t kProgressKept = 14;

struct State {
  shell::Locked<std::optional<SyncJob>> job;
  std::atomic<std::uint64_t> done_at{0};   // Unix seconds the last sync ended
  std::atomic<std::uint64_t> ready_at{0};  // the opening sync's first account ended
  std::mutex seen_mu;
  std::map<std::uint8_t, std::uint64_t> folder_seen;  // plane -> last refresh start
  shell::Locked<std::optional<AutoLookup>> lookup;

  // The opening sync, the watch supervisor (which owns the watchers), user
  // jobs, folder refreshes and discoveries; a job still running at the stop
  // deadline is named on standard error.
  core::net::WorkerPool jobs{16};
};

}  // namespace mailsync
