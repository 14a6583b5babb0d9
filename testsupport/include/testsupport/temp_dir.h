// A private temporary folder (mode 0700, from mkdtemp), removed with
// everything in it when the value goes away.
#pragma once

#include <string>

namespace testsupport {

struct TempDir {
  std::string path;
  explicit TempDir(const std::string& prefix = "tovu-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

}  // namespace testsupport
