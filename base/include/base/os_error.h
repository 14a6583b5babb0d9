// The text of an operating-system error. Thread-safe (never strerror's
// shared buffer).
#pragma once

#include <string>

namespace base {

// "No such file or directory".
std::string os_error_text(int err);
// "No such file or directory (os error 2)".
std::string os_error(int err);

}  // namespace base
