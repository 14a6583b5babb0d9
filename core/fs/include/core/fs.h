// Whole-file reads and crash-safe whole-file writes.
//
// write_file_atomic leaves either the old or the new file at `path`, never a
// torn one: the bytes go to a fresh temporary file in the same directory,
// are synced, renamed over the path, and the directory is synced. Safe to
// call from several threads (temporary names are unique per call); two
// writers of the same path race only on which whole file wins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// Upper bound of a whole-file read (1 GiB).
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{1} << 30;

// Replaces `path` with `bytes`; the new file gets `mode` exactly (the umask
// is not applied). On failure the old file is untouched and no temporary
// file is left behind.
Status write_file_atomic(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// The whole file. Fails (with the system's reason) when it cannot be read,
// including when it does not exist; files above `max_bytes` are refused
// rather than read into memory.
Result<std::string> read_file(const std::string& path, std::uint64_t max_bytes = kMaxReadBytes);

// Like read_file, but a file that does not exist reads as nothing; every
// other failure (permission, I/O, too large) is still an error, so a caller
// can tell "never written" from "there but unreadable".
Result<std::optional<std::string>> read_file_if_exists(const std::string& path,
                                                       std::uint64_t max_bytes = kMaxReadBytes);

// Renames `path` to `path` + "." + `tag` + "-" + seconds since the epoch
// (a counter is appended when that name is taken) and returns the new path.
// Used to keep a file that cannot be read out of the way of the next whole
// rewrite instead of destroying it.
Result<std::string> move_aside(const std::string& path, const std::string& tag);

// Makes `dir` (and missing parents) with mode 0700 and checks it: a folder
// owned by another user is refused (kind denied), one that group or others
// may use is narrowed to 0700 and the note says so ("" when nothing needed
// saying). Both programs keep their data folders through it.
Result<std::string> ensure_private_dir(const std::string& dir);

// The system calls the writer uses, replaceable so tests can inject faults.
// Each returns what the C library call returns (-1 with errno on failure).
struct FsCalls {
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*rename)(const char* from, const char* to);
};
FsCalls& fs_calls();          // the calls in use
FsCalls default_fs_calls();   // the real ones, to restore after a test

}  // namespace core
