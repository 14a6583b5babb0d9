// A private temporary directory per test, removed afterwards.
#pragma once

#include <string>

#include "testsupport/temp_dir.h"

class TempDir {
 public:
  const std::string& path() const { return tmp_.path; }
  std::string file(const std::string& name) const { return tmp_ / name; }

 private:
  testsupport::TempDir tmp_{"atrest"};
};
