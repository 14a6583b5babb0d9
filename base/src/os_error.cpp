#include "base/os_error.h"

#include <cstring>

namespace base {

std::string os_error(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(err) + ")";
}

}  // namespace base
