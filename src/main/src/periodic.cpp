#include "tovu_app/periodic.h"

#include <cstdio>
#include <iostream>
#include <thread>

namespace tovu_app {

std::string stats_line(const tovustore::durable::StoreStats& s) {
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

bool checkpoint_step(shell::App& app, std::uint64_t threshold, std::ostream& err) {
  auto store = app.store.lock();
  if (store.poisoned()) return false;
  std::uint64_t len = store->wal_len();
  if (len > threshold) {
    auto st = store->checkpoint();
    if (st.ok()) {
      err << "tovu-contact: checkpointed a " << len << "-byte log at startup-style fold\n";
    } else {
      err << "tovu-contact: checkpoint failed: " << st.error().display() << "\n";
    }
    err.flush();
  }
  return true;
}

bool stats_step(shell::App& app, std::ostream& err) {
  auto store = app.store.lock();
  if (store.poisoned()) return false;
  err << stats_line(store->stats()) << "\n";
  err.flush();
  return true;
}

core::Status start_checkpoint_thread(std::shared_ptr<shell::App> app, CheckpointConfig cfg) {
  try {
    std::thread([app = std::move(app), cfg] {
      while (true) {
        std::this_thread::sleep_for(cfg.period);
        if (!checkpoint_step(*app, cfg.threshold, std::cerr)) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(std::string("starting the checkpoint thread: ") + e.what());
  }
  return core::ok();
}

core::Status start_stats_thread(std::shared_ptr<shell::App> app, std::chrono::milliseconds period) {
  try {
    std::thread([app = std::move(app), period] {
      while (true) {
        std::this_thread::sleep_for(period);
        if (!stats_step(*app, std::cerr)) return;
      }
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(std::string("starting the statistics thread: ") + e.what());
  }
  return core::ok();
}

}  // namespace tovu_app
