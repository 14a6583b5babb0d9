// Stand-in programs for the device tools: a private folder put first on
// PATH, where each stand-in is a small shell script that records its
// arguments and feeds or takes bytes, with files kept in the same folder.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/temp_dir.h"

namespace media_test {

class StandIns {
 public:
  // `keep_path` false leaves only the stand-ins on PATH, so the real
  // programs (if any) cannot be found.
  explicit StandIns(bool keep_path = true) {
    const char* p = std::getenv("PATH");
    old_ = p ? p : "";
    ::setenv("PATH", (keep_path ? dir_ + ":" + old_ : dir_).c_str(), 1);
  }
  ~StandIns() { ::setenv("PATH", old_.c_str(), 1); }
  StandIns(const StandIns&) = delete;
  StandIns& operator=(const StandIns&) = delete;

  // A script whose body may use $D for the stand-ins' folder.
  void add(const std::string& name, const std::string& body) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << "#!/bin/sh\nPATH=/usr/bin:/bin\nD='" << dir_ << "'\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  void write(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::vector<std::string> lines(const std::string& name) const {
    std::vector<std::string> out;
    std::istringstream in(read(name));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(dir_ + "/" + name); }
  const std::string& dir() const { return dir_; }

 private:
  testsupport::TempDir tmp_{"media-test"};
  std::string dir_ = tmp_.path, old_;
};

// A process that is gone or a zombie no longer runs.
inline bool gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Sets or unsets an environment variable for one scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old) old_ = old;
    had_ = old != nullptr;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace media_test
