// settings.json in the data directory: the plain JSON object {} or
// {"reach": text}. Read at start-up; written whole, atomically (a crash
// leaves the old file or the new one, never a torn one).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace shell {

// The stored relay address: the "reach" string trimmed, or nothing (also
// for a missing or unreadable file, invalid JSON, another type, or text
// that trims to empty).
std::optional<std::string> read_settings_reach(const std::string& data_dir);

// Replaces settings.json with {"reach": reach} (or {} for nothing).
core::Status write_settings(const std::string& data_dir, const std::optional<std::string>& reach);

// The relay list: split at ",", pieces trimmed, empty ones dropped.
std::vector<std::string> split_relays(const std::optional<std::string>& reach);

}  // namespace shell
