// The text of an operating-system error: "No such file or directory (os
// error 2)". Thread-safe.
#pragma once

#include <string>

namespace base {

std::string os_error(int err);

}  // namespace base
