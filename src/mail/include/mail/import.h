// Import of message files: one .eml message, or an mbox holding many
// messages separated by lines that begin "From ". Each message is
// translated by the engine's translator and stored as a local message
// (read, no server uid of its own, no source keys), so no sync ever
// takes it for server mail.
//
// Runs under the caller's store lock. Bounded: per-message size, the seats
// left in the target plane, and a deadline for the whole upload; messages
// past a bound are skipped and counted, never cut.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "sorvaline/translator/translate.h"

namespace mail {

inline constexpr std::size_t kMaxImportMessageBytes = 25u * 1024 * 1024;

// The messages of a file, as views into it, in file order.
std::vector<std::string_view> split_messages(std::string_view file);

// One message of an mbox file with one level of its ">From " quoting
// undone: a line of one or more ">" followed by "From " loses one ">".
std::string mbox_unquote(std::string_view msg);
// The messages of a file as they were before they were put into it: an
// mbox's messages unquoted, an .eml file (no separator line) as it is.
std::vector<std::string> file_messages(std::string_view file);
// Lower-case hex SHA-256 of a message's bytes (the "raw_sha256" key).
std::string raw_digest(std::string_view raw);

// The value of the first header named `name` (ASCII case ignored),
// trimmed; "" when there is none.
std::string header_of(const sorvaline::translator::HeaderList& headers, std::string_view name);

// The "Imported" folder's index, its row added when needed.
core::Result<std::uint8_t> imported_folder_z(atrest::AtRest& store);

struct ImportOptions {
  std::optional<std::uint8_t> target;  // a folder plane; none: "Imported"
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // The highest "uid" held in a plane, from an index the caller keeps;
  // without it every message of the plane is read for it, which makes
  // each upload into a large folder cost as much as the folder.
  std::function<std::uint32_t(std::uint8_t z)> highest_uid;
};

struct ImportOutcome {
  std::uint64_t written = 0;
  std::uint8_t z = 0;
  // Set when the target was a server folder and the messages went into
  // that account's local "Imported" folder instead.
  std::optional<std::string> redirected_from;
  std::uint64_t skipped_large = 0;  // over kMaxImportMessageBytes
  std::uint64_t skipped_full = 0;   // no seat left in the plane
  std::uint64_t skipped_time = 0;   // the deadline passed
  // Already in the folder: the same Message-ID and the same bytes.
  std::uint64_t skipped_same = 0;
  // A message write failed: the rest of the file was not imported; the
  // `written` messages before it stay.
  std::optional<std::string> failure;
  std::uint64_t skipped() const { return skipped_large + skipped_full + skipped_time; }
};

// The note of an upload whose import failed: the failure and how many of
// the upload's messages the store kept all the same.
std::string import_failure_note(const std::string& failure, std::uint64_t kept);

core::Result<ImportOutcome> import_messages(atrest::AtRest& store, std::string_view file, const ImportOptions& opts);

// The stored record of one imported message (compact JSON) and its title.
std::pair<std::string, std::string> imported_record(std::string_view raw, std::uint64_t uid);

}  // namespace mail
