// Helpers for building test messages and reading fixtures.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace translator_test {

// Lines joined with CRLF, as mail travels.
inline std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

inline std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace translator_test
