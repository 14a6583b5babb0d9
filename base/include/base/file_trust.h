// Whether a file the programs read may be trusted: it must belong to this
// user (the effective uid) and be writable by no one else; a secret (a key,
// a token) must also be readable by no one else. A file planted in a folder
// that was once open to others fails this, and the programs refuse to
// start instead of reading it.
#pragma once

#include <optional>
#include <string>

namespace base {

struct FileTrust {
  bool secret = false;       // group and others may not read it either
  bool follow_link = true;   // false: a symbolic link at the name is refused
};

// Nothing when `path` is absent or may be trusted; otherwise one sentence
// naming the file, its owner and mode, and what to do. A symbolic link that
// is followed must pass itself and so must what it names.
std::optional<std::string> untrusted_file(const std::string& path, FileTrust how = {});

}  // namespace base
