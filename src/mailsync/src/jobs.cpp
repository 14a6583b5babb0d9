/*
 * Runs mailbox syncs and keeps their outcome where the pages can read it. A sync asked for by the
 * user claims the job slot in spawn_sync, runs in run_user_job and ends in finish_job, while
 * folder refreshes and the opening sync go through sync_account_now. Both ways renew the login,
 * take the store lock and hand it to engine_sync, which repeats a run that another writer cut
 * short. A job in the slot without a result counts as running and turns later ones away, so
 * whoever claims the slot has to finish it. Where both locks are held, the store's is taken before
 * the job's.
 */
#include "mailsync/jobs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "core/util.h"
#include "mail/accounts.h"
#include "mail/folders.h"
#include "mail/module.h"
#include "mail/oauth.h"
#include "mail/retention.h"
#include "mail/text.h"

namespace mailsync {
namespace {

using Clock = std::chrono::steady_clock;

double secs_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Rounds for display: 2.34 becomes "2.3". The result is cut to the buffer if it is longer.
std::string one_decimal(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

State* state_of(shell::App& app) { return app.modules.find<State>(); }

// The account as it logs in now: an expired XOAUTH2 token renewed first.
// A failed renewal of a token known to be expired is the sync's failure.
core::Result<mail::Account> ready(shell::App& app, const mail::Account& a) { return mail::fresh_account(app, a); }

// Setting the result is what ends a job: spawn_sync and opening_sync accept a new one from then
// on. With an empty slot there is nothing to finish.
void finish_job(State& st, const std::string& line, bool failed, std::uint8_t folder) {
  auto job = st.job.lock();
  if (!*job) return;
  (*job)->result = line;
  (*job)->failed = failed;
  (*job)->folder = folder;
}

// Algorithm of the user's job thread.
void run_user_job(shell::App& app, State& st, const mail::Account& account, std::uint8_t plane,
                  std::stop_token stop) {
  // The clock starts ahead of the token renewal and the wait for the store lock, so the seconds in
  // the result line include both.
  const auto t0 = Clock::now();
  auto a = ready(app, account);
  // A result needs a value or an error from the start; both branches below replace this one.
  core::Result<sorvaline::sync::SyncOutcome> out = core::fail("sync did not run");
  if (!a) {
    out = a.take_error();
  } else {
    auto store = shell::lock_sound(app.store);
    std::optional<std::string> folder;
    // Plane 0 asks for the whole account and leaves folder empty. So does a plane that no row
    // carries.
    if (plane != 0) {
      // An unreadable table: the whole account, whose sync then refuses
      // with the table's error.
      for (const auto& row : mail::folders(*store).value_or({})) {
        if (row.index == plane) {
          folder = row.name;
          break;
        }
      }
    }
    // The progress callback takes the job lock while the store lock is held, so code that holds
    // the job lock must not wait for the store.
    out = engine_sync(store, *a, folder, [&st](const std::string& line) { add_progress(st, line); }, stop);
    // Only a flush, also after a failed run (what it wrote stays): folding
    // the log into the image is the checkpoint thread's, on its own period,
    // and the close's; a checkpoint here would rewrite the whole image after
    // every sync of an account that syncs every few seconds.
    if (auto fl = store->flush(); !fl.ok())
      std::cerr << "tovu-contact: flush after sync failed: " << fl.error().display() << "\n";
    mail::after_writes(app, *store);
  }
  auto [line, failed] = job_result_line(out, secs_since(t0));
  // Set before the job is finished: state_json reads the job first and the time second, so whoever
  // sees this result also sees a time at least this new.
  st.done_at.store(unix_now());
  finish_job(st, line, failed, plane);
}

}  // namespace

// The caller holds the store lock and passes its guard, because the engine may hand the store to
// waiters between folders. If another writer changed the store meanwhile, the account is synced
// again and the runs are added up into one outcome.
core::Result<sorvaline::sync::SyncOutcome> engine_sync(shell::Locked<atrest::AtRest>::Guard& store,
                                                       const mail::Account& a,
                                                       const std::optional<std::string>& folder,
                                                       const sorvaline::sync::Progress& progress,
                                                       std::stop_token stop) {
  sorvaline::sync::SyncRequest req;
  req.account = a.id;
  req.trace_prefix = "tovu-contact: ";
  req.server = server_of(a);
  req.keep = keep_of(*store);
  req.only_folder = folder;
  req.stop = stop;
  // Set once, ahead of the loop, so restarted runs share one deadline and a busy store can't
  // stretch the sync with each restart.
  req.deadline = core::net::Deadline::after(kSyncDeadline);
  std::vector<std::string> earlier_lines;
  std::size_t earlier_stored = 0, earlier_replaced = 0;
  std::vector<std::string> earlier_from;
  for (int run = 0;; ++run) {
    // Runs 0 to kSyncRestarts - 1 let waiters in between folders. Later runs get no callback and
    // keep the lock from folder to folder, so the waiters can't force one restart after another.
    if (run < kSyncRestarts) req.between_folders = [&store] { store.let_waiters_in(); };
    else req.between_folders = nullptr;
    auto out = sorvaline::sync::sync_account(*store, req, progress);
    if (out && out->store_changed) {
      // Cut short by another writer: what it stored stays and counts.
      earlier_lines.insert(earlier_lines.end(), out->lines.begin(), out->lines.end());
      earlier_stored += out->stored;
      earlier_replaced += out->replaced;
      earlier_from.insert(earlier_from.end(), out->replaced_from.begin(), out->replaced_from.end());
      continue;
    }
    // An error goes back as it is, without the lines and counts of the runs before it.
    if (!out) return out;
    // Earlier lines go in front, which keeps the lines in the order they came about.
    out->lines.insert(out->lines.begin(), earlier_lines.begin(), earlier_lines.end());
    // A run cut short after 3 stored messages and a last run with 4 report 7.
    out->stored += earlier_stored;
    out->replaced += earlier_replaced;
    // Several runs can name the same source; one that is already in the list is not added again.
    for (const auto& f : earlier_from)
      if (std::find(out->replaced_from.begin(), out->replaced_from.end(), f) == out->replaced_from.end())
        out->replaced_from.push_back(f);
    return out;
  }
}

std::uint64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
  // number; it becomes 0.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

sorvaline::sync::ServerSettings server_of(const mail::Account& a) {
  // The credential is read from the account as given, so an account with a token has to go through
  // fresh_account before it comes here.
  auto [cred, xoauth2] = mail::secret(a);
  auto s = sorvaline::sync::server(a.host, a.port, a.user, cred, true, xoauth2);
  s.starttls = !a.tls;  // never a connection in the clear
  s.connect_timeout = std::chrono::seconds(15);
  s.io_timeout = std::chrono::seconds(30);
  s.command_timeout = std::chrono::seconds(300);
  return s;
}

std::size_t keep_of(const atrest::AtRest& store) {
  std::uint64_t keep = mail::retention_keep(store);
  // A retention of 0 becomes 50, so the request does not carry a limit of 0.
  return keep == 0 ? 50 : static_cast<std::size_t>(keep);
}

std::pair<std::string, bool> job_result_line(const core::Result<sorvaline::sync::SyncOutcome>& out, double secs) {
  if (!out) return {"sync failed: " + mail::with_certificate_advice(out.error()), true};
  // The cap keeps the subtraction below from wrapping: 2 failures in 5 folders leave 3 synced, and
  // 3 failures in 2 folders leave 0.
  const std::size_t bad = std::min<std::size_t>(out->failed.size(), out->folders);
  std::string line =
      job_success_line(out->stored, static_cast<unsigned>(out->folders - bad), secs, sorvaline::sync::replaced_note(*out));
  if (out->failed.empty()) return {line, false};
  // A partly failed sync is flagged as failed, but its line still says what did arrive.
  return {"sync failed for " + sorvaline::sync::failed_folders(out->failed) + "; " + line, true};
}

// The note goes between the time and the full stop: 2.34 seconds and the note "x" end the line
// with "in 2.3s; x.".
std::string job_success_line(std::size_t messages, unsigned folders, double secs, const std::string& note) {
  return "synced " + core::count_of(messages, "message", "messages") + " from " +
         core::count_of(folders, "folder", "folders") + " in " + one_decimal(secs) + "s" +
         (note.empty() ? "" : "; " + note) + ".";
}

void add_progress(State& st, const std::string& line) {
  auto job = st.job.lock();
  if (!*job) return;
  auto& p = (*job)->progress;
  p.push_back(line);
  // Drops the oldest lines from the front, so the newest kProgressKept stay and a long sync can't
  // grow the list without end.
  if (p.size() > kProgressKept) p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(p.size() - kProgressKept));
}

// Returns without a word when a job is still running; the status page then shows that job instead.
void spawn_sync(const std::shared_ptr<shell::App>& app, mail::Account account, std::uint8_t folder) {
  State* st = state_of(*app);
  if (!st) return;
  {
    auto job = st->job.lock();
    // Checked and replaced under one hold of the lock, so two requests at once can't both claim
    // the slot. A finished job is overwritten.
    if (*job && !(*job)->result) return;
    SyncJob fresh;
    fresh.label = "sync \xE2\x80\x94 " + mail::account_label(account);
    fresh.folder = folder;
    *job = std::move(fresh);
  }
  // The shared app is captured next to the bare st pointer because both have to stay valid for as
  // long as the job runs.
  bool started = st->jobs.submit(
      [app, st, account = std::move(account), folder](std::stop_token stop) {
        run_user_job(*app, *st, account, folder, stop);
      },
      "the sync job");
  // A job without a thread would refuse every later one.
  if (!started) finish_job(*st, "sync failed: sync did not run", true, folder);
}

// Works on the caller's thread and leaves the job slot alone, so it can be called while a user job
// exists; the store lock makes the two take turns.
std::pair<std::string, bool> sync_account_now(shell::App& app, const mail::Account& account,
                                              const std::optional<std::string>& folder, std::stop_token stop) {
  const auto t0 = Clock::now();
  const std::string label = mail::account_label(account);
  auto a = ready(app, account);
  core::Result<sorvaline::sync::SyncOutcome> out = core::fail("sync did not run");
  if (!a) {
    out = a.take_error();
  } else {
    auto store = shell::lock_sound(app.store);
    out = engine_sync(store, *a, folder, [](const std::string&) {}, stop);
    (void)store->flush();  // as after a user job: no checkpoint
    mail::after_writes(app, *store);
  }
  // Set after a failure too: it tells when a sync ended, not that it worked.
  if (State* st = state_of(app)) st->done_at.store(unix_now());
  if (!out) return {"sync failed for " + label + ": " + mail::with_certificate_advice(out.error()), true};
  const std::string note = sorvaline::sync::replaced_note(*out);
  if (!out->failed.empty())
    return {"sync failed for " + label + ": " + sorvaline::sync::failed_folders(out->failed) +
                (note.empty() ? "" : "; " + note),
            true};
  return {"synced " + label + " in " + one_decimal(secs_since(t0)) + "s" + (note.empty() ? "" : "; " + note), false};
}

void spawn_folder_sync(const std::shared_ptr<shell::App>& app, std::uint8_t z) {
  State* st = state_of(*app);
  if (!st) return;
  {
    const std::uint64_t now = unix_now();
    std::lock_guard<std::mutex> l(st->seen_mu);
    auto it = st->folder_seen.find(z);
    // At most one refresh per folder a minute: seen at 100, a request at 159 is dropped and one at
    // 160 goes on. A clock that went back counts as 0 seconds and is dropped as well.
    if (it != st->folder_seen.end() && (now > it->second ? now - it->second : 0) <= 59) return;
    // Marked at the request, not at the end, so a slow refresh is not queued again by the requests
    // that follow it closely.
    st->folder_seen[z] = now;
  }
  (void)st->jobs.submit([app, z](std::stop_token stop) {
    std::optional<mail::Account> owner;
    std::string folder;
    {
      // This block gives the store back before the sync, because sync_account_now takes the same
      // lock itself.
      auto store = shell::lock_sound(app->store);
      for (const auto& row : mail::folders(*store).value_or({})) {
        if (row.index != z) continue;
        // A folder that belongs to no account has no server to ask.
        if (row.account.empty()) return;
        for (auto& a : mail::accounts(*store)) {
          if (a.id == row.account) {
            owner = std::move(a);
            break;
          }
        }
        folder = row.name;
        break;
      }
    }
    // There is no owner when the folder's row or its account is gone by the time the job runs.
    if (!owner || stop.stop_requested()) return;
    auto [line, failed] = sync_account_now(*app, *owner, folder, stop);
    (void)failed;
    std::cerr << "tovu-contact: folder sync: " << line << "\n";
  }, "a folder refresh");
}

void opening_sync(shell::App& app, std::stop_token stop) {
  State* st = state_of(app);
  if (!st) return;
  std::vector<mail::Account> all;
  {
    auto store = shell::lock_sound(app.store);
    all = mail::accounts(*store);
  }
  if (all.empty()) return;
  {
    auto job = st->job.lock();
    // A user job that got in first wins, and the whole opening sync is skipped.
    if (*job && !(*job)->result) return;
    SyncJob fresh;
    fresh.label = "sync \xE2\x80\x94 every account (opening)";
    // A total other than 0 makes state_json report "1 of 3 accounts checked" instead of the latest
    // progress line.
    fresh.accounts_total = all.size();
    *job = std::move(fresh);
  }
  std::size_t failures = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::string line;
    bool failed = true;
    // Once the stop is asked for, the accounts left over still get a line and count as failed, so
    // the count of accounts done reaches the total.
    if (stop.stop_requested()) {
      line = "sync failed for " + mail::account_label(all[i]) + ": the program is closing";
    } else {
      std::tie(line, failed) = sync_account_now(app, all[i], std::string("INBOX"), stop);
      std::cerr << "tovu-contact: opening sync: " << line << "\n";
    }
    if (failed) ++failures;
    {
      auto job = st->job.lock();
      if (*job) {
        (*job)->progress.push_back(line);
        (*job)->accounts_done += 1;
      }
    }
    // Set after the first account whatever came of it, so a failing login does not hold it back.
    if (i == 0) st->ready_at.store(unix_now());
  }
  st->done_at.store(unix_now());
  finish_job(*st,
             "opening sync finished: " + core::count_of(all.size(), "account", "accounts") + ", " +
                 std::to_string(failures) + " failed",
             failures > 0, 0);
}

// At most one of done and progress is filled: done once the job has a result, progress while it
// runs. Without a job both are empty and running is false.
std::string state_json(State& st) {
  std::string done, progress;
  bool running = false;
  {
    auto job = st.job.lock();
    if (*job) {
      const SyncJob& j = **job;
      if (j.result) {
        done = std::string(base::trim(*j.result));
      } else {
        running = true;
        if (j.accounts_total != 0) {
          progress = std::to_string(std::min(j.accounts_done, j.accounts_total)) + " of " +
                     std::to_string(j.accounts_total) + " accounts checked";
        } else if (!j.progress.empty()) {
          progress = j.progress.back();
        }
      }
    }
  }
  nlohmann::json out = {{"done", done},
                        {"done_at", st.done_at.load()},
                        {"progress", progress},
                        {"ready_at", st.ready_at.load()},
                        {"running", running}};
  // Progress and results can carry text from a mail server. Bytes that are not valid UTF-8 are
  // replaced, where the default handler would throw.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace mailsync
