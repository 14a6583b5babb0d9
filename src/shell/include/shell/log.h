// The program's diagnostic lines from any thread.
#pragma once

#include <string>

namespace shell {

// Writes "tovu-contact: " + `line` to standard error in one piece, so lines
// of several threads never interleave.
void log_line(const std::string& line);

}  // namespace shell
