// The periodic store threads: the checkpoint thread folds a grown log into
// a new image; the statistics thread prints the store's cache figures.
// Both hold the store lock for their whole step, run until their jthread
// is asked to stop (destroying it stops and joins it at once), and stop
// for good when they find the store lock poisoned.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

#include "core/result.h"
#include "shell/app.h"

namespace tovu_app {

inline constexpr std::uint64_t kCheckpointThreshold = 8u << 20;  // bytes of log
inline constexpr std::uint64_t kStartupCheckpointThreshold = 16u << 20;

struct CheckpointConfig {
  std::chrono::milliseconds period = std::chrono::seconds(120);
  std::uint64_t threshold = kCheckpointThreshold;
};

// One check: checkpoint when the log is over the threshold. False when the
// store lock is poisoned (the thread then ends). The wait for the store
// lock ends when `stop` is asked to stop (nothing is done then).
bool checkpoint_step(shell::App& app, std::uint64_t threshold, std::ostream& err, std::stop_token stop = {});
// The same fold on a store whose lock the caller holds.
void fold_log(atrest::AtRest& store, std::uint64_t threshold, std::ostream& err);
// One statistics line. False when the store lock is poisoned.
bool stats_step(shell::App& app, std::ostream& err, std::stop_token stop = {});

std::string stats_line(const tovustore::durable::StoreStats& s);

// Fail only when the thread cannot be started.
core::Result<std::jthread> start_checkpoint_thread(std::shared_ptr<shell::App> app, CheckpointConfig cfg = {});
core::Result<std::jthread> start_stats_thread(std::shared_ptr<shell::App> app, std::chrono::milliseconds period);

}  // namespace tovu_app
