#include "base/os_error.h"

#include <cstring>

namespace base {

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  return strerror_r(err, buf, sizeof buf);
}

std::string os_error(int err) { return os_error_text(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace base
