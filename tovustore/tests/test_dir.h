// A fresh temporary directory per test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/temp_dir.h"

// The shared temporary folder, in `base` when one is given.
struct TestDir {
  testsupport::TempDir tmp;
  // Copied from `tmp`, so `tmp` has to stay declared above it: members initialise in declaration
  // order.
  std::string path = tmp.path;
  explicit TestDir(const char* base = nullptr) : tmp("tovustore-test", base ? base : "") {}
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A file that cannot be opened gives an empty vector, the same as an empty file; `file_exists`
// tells the two apart.
inline std::vector<std::uint8_t> read_file(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content, so a shorter write leaves no old tail; the parent folder must
// already exist.
inline void write_file(const std::string& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// True for a directory as well.
inline bool file_exists(const std::string& p) { return std::filesystem::exists(p); }
