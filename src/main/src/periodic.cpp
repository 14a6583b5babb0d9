/*
 * Runs the two background jobs on the store: folding its log into the image and printing
 * statistics. start_periodic owns the loop, and each step takes the store lock for one round of
 * work, giving up when a stop is requested. A step that returns false ends its thread for good.
 * Shutdown destroys these threads first and then calls fold_log itself.
 */
#include "tovu_app/periodic.h"

#include <cstdio>
#include <iostream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tovu_app {

std::string stats_line(const tovustore::durable::StoreStats& s) {
  // An empty store has zero disk bytes, so the division is skipped and the share is 0. With 512
  // hot bytes of 2048 on disk the line shows 25.0%.
  double share = s.disk_bytes == 0 ? 0.0 : static_cast<double>(s.hot_bytes) * 100.0 / static_cast<double>(s.disk_bytes);
  char pct[64];
  std::snprintf(pct, sizeof pct, "%.1f", share);
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "tovu-contact: store stats hot_records=" + n(s.hot_records) + " disk_records=" + n(s.disk_records) +
         " hot_bytes=" + n(s.hot_bytes) + " disk_bytes=" + n(s.disk_bytes) + " warm_records=" + n(s.warm_records) +
         " warm_bytes=" + n(s.warm_bytes) + " ram_share=" + pct + "% hot_hits=" + n(s.hot_hits) +
         " disk_reads=" + n(s.disk_reads) + " hot_cap=" + n(s.hot_cap) + " evictions=" + n(s.evictions) +
         " writes=" + n(s.writes);
}

bool checkpoint_step(shell::App& app, std::uint64_t threshold, std::ostream& err, std::stop_token stop) {
  auto store = app.store.lock_unless(stop);
  if (!store) return true;  // stopping: the loop ends
  // False ends the thread: a poisoned store is left alone and not retried each period.
  if (store->poisoned()) return false;
  fold_log(**store, threshold, err);
  return true;
}

// The caller must hold the store lock, as checkpoint_step and shut_down do. A log exactly at the
// threshold is left as it is. A failed checkpoint is only logged, and the next period tries again
// if the log is still too long.
void fold_log(atrest::AtRest& store, std::uint64_t threshold, std::ostream& err) {
  std::uint64_t len = store.wal_len();
  if (len > threshold) {
    auto st = store.checkpoint();
    if (st.ok()) {
      err << "tovu-contact: checkpointed a " << len << "-byte log at startup-style fold\n";
    } else {
      err << "tovu-contact: checkpoint failed: " << st.error().display() << "\n";
    }
    err.flush();
  }
}

bool stats_step(shell::App& app, std::ostream& err, std::stop_token stop) {
  auto store = app.store.lock_unless(stop);
  if (!store) return true;  // stopping: the loop ends
  if (store->poisoned()) return false;
  err << stats_line((*store)->stats()) << "\n";
  err.flush();
  return true;
}

namespace {

// Runs step every period until asked to stop or step returns false. The
// wait ends at once when stop is requested.
core::Result<std::jthread> start_periodic(const char* what, std::chrono::milliseconds period,
                                          std::function<bool(std::stop_token)> step) {
  try {
    return std::jthread([period, step = std::move(step)](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lk(m);
      // The predicate is always false, so an early wake-up does not count as a period and wait_for
      // returns false on timeout and stop alike; stop_requested tells them apart. The first step
      // therefore runs one full period after the start, and each wait begins when the step before
      // it has ended.
      while (!cv.wait_for(lk, st, period, [] { return false; }) && !st.stop_requested()) {
        if (!step(st)) return;
      }
    });
  } catch (const std::system_error& e) {
    return core::fail(std::string("starting the ") + what + " thread: " + e.what());
  }
}

}  // namespace

// The closure holds its own reference to the app, so the app outlives the thread's last step.
core::Result<std::jthread> start_checkpoint_thread(std::shared_ptr<shell::App> app, CheckpointConfig cfg) {
  return start_periodic("checkpoint", cfg.period,
                        [app = std::move(app), cfg](std::stop_token st) {
                          return checkpoint_step(*app, cfg.threshold, std::cerr, st);
                        });
}

core::Result<std::jthread> start_stats_thread(std::shared_ptr<shell::App> app, std::chrono::milliseconds period) {
  return start_periodic("statistics", period, [app = std::move(app)](std::stop_token st) { return stats_step(*app, std::cerr, st); });
}

}  // namespace tovu_app
