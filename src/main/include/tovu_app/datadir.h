// The data directory and the small files start-up reads or makes in it:
// the identity key, the launch token (and its optional file), the engine
// path. Errors are the texts start-up prints after "tovu-contact: ".
#pragma once

#include <optional>
#include <string>

#include "core/crypto/ed25519.h"
#include "core/result.h"

namespace tovu_app {

// Creates the directory with all missing parents (mode 0700), refuses one
// owned by another user and narrows one open to others (see
// core::ensure_private_dir). The value is a note line to print, or "".
// Error: "creating {dir}: {reason}".
core::Result<std::string> create_data_dir(const std::string& dir);

// Refuses (kind denied, one line naming the file, its owner and mode, and
// what to do) when a file start-up or a module reads from the data folder
// belongs to another user or may be changed by others, and when the key
// or the launch-token file may also be read by others: a folder that was
// once open to others may hold files planted there. The store checks its
// own files when it opens. Absent files pass.
core::Status check_data_files(const std::string& dir, const std::string& key_path,
                              const std::optional<std::string>& token_file);

// Reads the identity seed (64 hex digits, blanks around them allowed), or,
// when the file does not exist, makes a fresh one from the system random
// source and creates the file with mode 0600 from its first byte, complete
// or not at all. An existing file is never replaced. Errors:
//   "writing key file {path}: {reason}"
//   "key file {path}: {reason}" (bad digit and its position, odd length)
//   "key file {path}: expected 32-byte hex seed"
core::Result<core::crypto::Ed25519Key> read_or_create_identity(const std::string& path);
// The same in two halves, so that a fresh key is written only once the
// store has shown that it holds nothing a fresh key cannot open: the seed
// read (nothing when the file does not exist), a fresh one made in memory,
// and that one written as above.
core::Result<std::optional<core::crypto::Ed25519Key>> read_identity(const std::string& path);
core::Result<core::crypto::Ed25519Key> fresh_identity(const std::string& path);
core::Status write_identity(const std::string& path, const core::crypto::Ed25519Key& key);

// The launch token: 64 lower-case hex characters, new at every start, or
// the valid token kept in `token_file` (letter case kept). A token made
// while a file is named is written there (mode 0600); that write may fail
// silently. Fails only when the random source fails.
core::Result<std::string> launch_token(const std::optional<std::string>& token_file);

// Writes {data_dir}/sorvaline.path with the trimmed path (atomically). A
// failure is returned for the caller to report; it never stops start-up.
core::Status record_engine_path(const std::string& data_dir, const std::string& path);

// The hex reason for a bad key text, or nothing when it decodes to bytes.
std::optional<std::string> hex_problem(const std::string& text);

}  // namespace tovu_app
