/*
 * Keeps a thread for each mail account that waits for news on its inbox and then syncs the whole
 * account. supervise reads the account list every kSupervisorPeriod, lets plan_watchers compare it
 * with the threads it has, and starts or drops threads to match. Each thread runs watch_account,
 * which falls back to polling when the wait on the server fails. A thread's running flag tells the
 * supervisor whether it ended by itself.
 */
#include "mailsync/watch.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "mail/accounts.h"
#include "mail/module.h"
#include "mail/oauth.h"
#include "mailsync/jobs.h"
#include "sorvaline/sync/actions.h"

namespace mailsync {
namespace {

// Read from the store at each call, so a watcher notices changed settings or a removed account.
// The lock is gone again on return, before any waiting starts.
std::optional<mail::Account> current(shell::App& app, const std::string& id) {
  auto store = shell::lock_sound(app.store);
  for (auto& a : mail::accounts(*store)) {
    if (a.id == id) return std::move(a);
  }
  return std::nullopt;
}

// Leaves the job slot alone and reports to the error stream, so a live sync neither blocks a
// user's sync nor shows on the status page.
void live_sync(shell::App& app, const mail::Account& a, std::stop_token stop) {
  core::Result<sorvaline::sync::SyncOutcome> out = core::fail("sync did not run");
  {
    auto store = shell::lock_sound(app.store);
    out = engine_sync(store, a, std::nullopt, [](const std::string&) {}, stop);
    mail::after_writes(app, *store);
  }
  const std::string note = out ? sorvaline::sync::replaced_note(*out) : "";
  const std::string tail = note.empty() ? "" : "; " + note;
  if (out && !out->failed.empty()) {
    std::cerr << "tovu-contact: live sync failed for " << mail::account_label(a) << ": "
              << sorvaline::sync::failed_folders(out->failed) << tail << "\n";
  } else if (out) {
    std::cerr << "tovu-contact: live sync for " << mail::account_label(a) << ": " << out->stored << " message(s), "
              << unsigned(out->folders) << " folder(s)" << tail << "\n";
  } else {
    std::cerr << "tovu-contact: live sync failed for " << a.name << ": " << out.error() << "\n";
  }
}

}  // namespace

// True when the whole time has passed, false once a stop is asked for. Nothing notifies the
// condition and its test stays false, so a stray wake-up does not end the wait; a stop does, and
// the last check tells the two apart.
bool pause(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(m);
  return !cv.wait_for(l, stop, d, [] { return false; }) && !stop.stop_requested();
}

void watch_account(shell::App& app, const std::string& id, std::uint64_t poll_secs, std::stop_token stop) {
  const auto poll = std::chrono::seconds(poll_secs);
  while (!stop.stop_requested()) {
    auto stored = current(app, id);
    if (!stored) {
      std::cerr << "tovu-contact: account " << id << " was removed; its watcher ends\n";
      return;
    }
    auto a = mail::fresh_account(app, *stored);
    core::Result<bool> quiet = core::fail("no login");
    if (!a) quiet = a.take_error();
    else quiet = sorvaline::sync::watch_inbox(server_of(*a), kIdlePeriod, stop);
    // Checked before the error, since a wait broken off by the stop is no reason to report or to
    // poll.
    if (stop.stop_requested()) return;
    // A quiet period ends with a sync too: mail that arrived after the last
    // sync but before IDLE began raises no event of its own.
    if (!quiet) {
      std::cerr << "tovu-contact: idle unavailable for " << stored->name << " (" << quiet.error() << ") \xE2\x80\x94 polling every "
                << poll_secs << "s\n";
      if (!pause(poll, stop)) return;
      // What the user changed meanwhile counts for this sync.
      stored = current(app, id);
      // Back to the top, where the account is looked up again and, if still gone, the watcher says
      // so and ends.
      if (!stored) continue;
      a = mail::fresh_account(app, *stored);
      if (!a) {
        std::cerr << "tovu-contact: live sync failed for " << stored->name << ": " << a.error() << "\n";
        // This can't spin: a login that fails again at the top leads back into the pause above.
        continue;
      }
    }
    live_sync(app, *a, stop);
  }
}

// With A running, B ended and the accounts A, B and C, A is kept while B and C are started. A
// watcher whose account is not in the list appears in neither part, and supervise drops it.
WatcherPlan plan_watchers(const std::map<std::string, bool>& running, const std::vector<std::string>& accounts) {
  WatcherPlan plan;
  for (const auto& id : accounts) {
    auto it = running.find(id);
    if (it == running.end()) {
      plan.start.push_back(id);
    } else if (it->second) {
      plan.keep.push_back(id);
    } else {
      // Its watcher saw the account gone and ended, and the account came
      // back between two rounds: it needs a watcher again.
      plan.start.push_back(id);
    }
  }
  return plan;
}

namespace {

struct Watcher {
  // Shared with the thread, which clears it at its end, so it stays valid while the Watcher is
  // moved between maps.
  std::shared_ptr<std::atomic<bool>> running;
  std::jthread thread;
};

std::optional<Watcher> start_watcher(const std::shared_ptr<shell::App>& app, const mail::Account& a,
                                     std::uint64_t poll_secs) {
  // True before the thread exists, so a new watcher can't be taken for an ended one.
  auto running = std::make_shared<std::atomic<bool>>(true);
  try {
    std::jthread t([app, id = a.id, poll_secs, running](std::stop_token stop) {
      watch_account(*app, id, poll_secs, stop);
      running->store(false);
    });
    return Watcher{running, std::move(t)};
  } catch (const std::system_error&) {
    std::cerr << "tovu-contact: no thread for the watcher of " << mail::account_label(a) << "\n";
    // The account stays without an entry, so the next round plans a start for it again.
    return std::nullopt;
  }
}

}  // namespace

void supervise(const std::shared_ptr<shell::App>& app, std::uint64_t poll_secs, std::stop_token stop) {
  std::map<std::string, Watcher> watchers;
  while (!stop.stop_requested()) {
    std::vector<mail::Account> all;
    {
      auto store = shell::lock_sound(app->store);
      all = mail::accounts(*store);
    }
    std::map<std::string, bool> running;
    for (const auto& [id, w] : watchers) running[id] = w.running->load();
    std::vector<std::string> ids;
    for (const auto& a : all) ids.push_back(a.id);
    WatcherPlan plan = plan_watchers(running, ids);
    std::map<std::string, Watcher> kept;
    for (const auto& id : plan.keep) kept.emplace(id, std::move(watchers.at(id)));
    for (const auto& a : all) {
      // An id already in kept is passed over, so an account listed twice gets one watcher.
      if (kept.count(a.id) || std::find(plan.start.begin(), plan.start.end(), a.id) == plan.start.end()) continue;
      watchers.erase(a.id);  // an ended watcher is joined before its successor starts
      if (auto w = start_watcher(app, a, poll_secs)) kept.emplace(a.id, std::move(*w));
    }
    // Watchers of accounts that are gone are stopped and joined here (a
    // jthread asks for the stop and joins when it goes).
    watchers = std::move(kept);
    if (!pause(kSupervisorPeriod, stop)) break;
  }
  // All are asked to stop before the map goes and joins them one by one, so they wind down
  // together instead of each waiting for the one before.
  for (auto& [id, w] : watchers) w.thread.request_stop();
}

}  // namespace mailsync
