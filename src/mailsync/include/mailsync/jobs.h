// The sync drivers: the user's job, one account now, the folder refresh
// and the opening sync. Each engine call runs under the App's store lock,
// which it lets waiting users have between two folders; the token refresh
// before it runs without it. Every sync ends when the module stops and at
// kSyncDeadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "mail/records.h"
#include "mailsync/state.h"
#include "shell/app.h"
#include "sorvaline/sync/account_sync.h"

namespace mailsync {

// The longest one sync of an account may take, restarts included.
inline constexpr std::chrono::minutes kSyncDeadline{30};

// A sync cut short because another user of the store wrote to it between
// two folders starts again at most this many times; the last run keeps the
// lock throughout.
inline constexpr int kSyncRestarts = 4;

// One engine sync of the account (or of one folder), with `store` the
// caller's hold on the App's store lock. Lines and counts of restarted runs
// add up.
core::Result<sorvaline::sync::SyncOutcome> engine_sync(shell::Locked<atrest::AtRest>::Guard& store,
                                                       const mail::Account& a,
                                                       const std::optional<std::string>& folder,
                                                       const sorvaline::sync::Progress& progress,
                                                       std::stop_token stop);

// Unix seconds; 0 for a clock before 1970.
std::uint64_t unix_now();

// How every driver reaches an account's server: certificates checked,
// STARTTLS when the account has no TLS on connect, every step bounded.
sorvaline::sync::ServerSettings server_of(const mail::Account& a);

// The retention setting, or 50 when it is 0. Under the store lock.
std::size_t keep_of(const atrest::AtRest& store);

// "synced {n} messages from {f} folders in {s}s[; {note}]."
std::string job_success_line(std::size_t messages, unsigned folders, double secs, const std::string& note = "");

// A user job's result line and whether it failed: a failed engine call,
// or a run some folder of which did not sync (what did sync is counted).
// Messages a changed sign-in replaced are named either way.
std::pair<std::string, bool> job_result_line(const core::Result<sorvaline::sync::SyncOutcome>& out, double secs);

// Appends one progress line, keeping the last kProgressKept.
void add_progress(State& st, const std::string& line);

// Starts a user job unless one is running (then the account is dropped).
void spawn_sync(const std::shared_ptr<shell::App>& app, mail::Account account, std::uint8_t folder);

// Syncs one account (or one folder of it) now: (line, failed).
std::pair<std::string, bool> sync_account_now(shell::App& app, const mail::Account& account,
                                              const std::optional<std::string>& folder, std::stop_token stop = {});

// A background sync of the folder on plane z, at most once a minute each.
void spawn_folder_sync(const std::shared_ptr<shell::App>& app, std::uint8_t z);

// The opening sync: the INBOX of every account, one after another.
void opening_sync(shell::App& app, std::stop_token stop);

// The GET /mail/sync/state answer.
std::string state_json(State& st);

}  // namespace mailsync
