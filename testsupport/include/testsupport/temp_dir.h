// A private temporary folder (mode 0700, from mkdtemp), removed with
// everything in it when the value goes away. It is made in `parent`, or
// in the system's temporary folder ($TMPDIR, else /tmp) when that is empty.
#pragma once

#include <string>

namespace testsupport {

struct TempDir {
  std::string path;
  explicit TempDir(const std::string& prefix = "tovu-test", const std::string& parent = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace testsupport
