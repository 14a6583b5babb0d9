// The retention setting (70.0.0.7): how many of the newest messages per
// folder a sync keeps. Run under the caller's store lock.
#pragma once

#include <cstdint>

#include "atrest/atrest.h"
#include "core/result.h"

namespace mail {

inline constexpr std::uint64_t kDefaultKeep = 200;

// The stored "keep_max", or 200 when absent or unusable.
std::uint64_t retention_keep(const atrest::AtRest& store);
// Writes {"keep_max": n}; no bound here (the settings route bounds it).
core::Status save_retention(atrest::AtRest& store, std::uint64_t keep_max);

}  // namespace mail
