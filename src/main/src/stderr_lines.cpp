#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>
#include <string>

#include "tovu_app/startup.h"

namespace tovu_app {
namespace {

// Each thread gathers its own line and hands it to the system in one
// write, so lines of threads that log at once never cut into each other
// (an unbuffered std::cerr writes every piece of a line on its own).
class WholeLines : public std::streambuf {
 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    put(traits_type::to_char_type(c));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) put(s[i]);
    return n;
  }
  // A flush in the middle of a line lets that much out as it is.
  int sync() override {
    emit();
    return 0;
  }

 private:
  static std::string& line() {
    thread_local std::string l;
    return l;
  }
  static void put(char c) {
    line().push_back(c);
    if (c == '\n') emit();
  }
  static void emit() {
    std::string& l = line();
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    l.clear();
  }
};

}  // namespace

void keep_error_lines_whole() {
  static WholeLines lines;
  std::cerr.rdbuf(&lines);
  // Flushing after every piece would write the pieces apart again.
  std::cerr.unsetf(std::ios::unitbuf);
}

}  // namespace tovu_app
