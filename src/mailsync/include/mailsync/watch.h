// The account watchers: a supervisor that gives every account a watcher
// of its own, and the watcher that waits in IDLE on the account's INBOX
// (or, when the server cannot IDLE, every poll interval) and syncs the
// whole account when it changes, and at the end of each quiet IDLE
// period, so mail that came between a sync and the next IDLE waits at
// most one period.
//
// A watcher reads its account again at every round: a removed account
// ends its watcher, an edited password or server is used at once, and an
// expired XOAUTH2 token is renewed before the login.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "shell/app.h"

namespace mailsync {

inline constexpr std::chrono::seconds kIdlePeriod{540};
inline constexpr std::chrono::seconds kSupervisorPeriod{60};

// The supervisor's body: until `stop`, every kSupervisorPeriod; joins its
// watchers before it returns.
void supervise(const std::shared_ptr<shell::App>& app, std::uint64_t poll_secs, std::stop_token stop);

// What the supervisor does this round, from its watchers (id → still
// running) and the accounts now stored: a running watcher of a stored
// account is kept; a stored account without one, or whose watcher has
// ended, gets a new one. Watchers of accounts not listed are stopped.
struct WatcherPlan {
  std::vector<std::string> keep;
  std::vector<std::string> start;
};
WatcherPlan plan_watchers(const std::map<std::string, bool>& running, const std::vector<std::string>& accounts);

// One watcher's body: until `stop` or the account is gone.
void watch_account(shell::App& app, const std::string& account_id, std::uint64_t poll_secs, std::stop_token stop);

// Waits `d` or until `stop`; false when stopped.
bool pause(std::chrono::milliseconds d, std::stop_token stop);

}  // namespace mailsync
