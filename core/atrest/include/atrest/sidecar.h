// The desktop program's sealed side files (inbox.json, peers.json,
// groups.json): read with the fallback to plain JSON of earlier versions,
// written sealed and atomically, and kept aside when they cannot be read so
// the next whole rewrite does not destroy them.
#pragma once

#include <string>

#include "atrest/seal.h"
#include "core/result.h"

namespace atrest {

enum class SideFileState {
  missing,   // no such file
  opened,    // sealed, opened under the key
  plain,     // not sealed: an earlier version's plain JSON (or stray bytes)
  unopened,  // looks sealed but does not open: another key, or damage
  failed,    // there but could not be read (permissions, I/O)
};

struct SideFile {
  SideFileState state = SideFileState::missing;
  std::string text;   // plaintext for opened and plain; empty otherwise
  std::string error;  // the read error for failed
};

SideFile read_side_file(const Key& key, const std::string& path);

// seal_sidecar, then an atomic whole-file write with mode 0600.
core::Status write_side_file(const Key& key, const std::string& path, std::string_view text);

// Moves a side file that cannot be used to `path`.unreadable-<seconds> and
// prints one line on standard error:
// "tovu-contact: {path} cannot be read ({reason}); kept as {new path}".
// Returns the new path. Call it before the first rewrite of such a file.
core::Result<std::string> set_aside_unreadable(const std::string& path, const std::string& reason);

}  // namespace atrest
