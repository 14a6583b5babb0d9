// Loopback helpers for tests that start real programs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/net/deadline.h"

namespace testsupport {

// A loopback port that was free a moment ago (bound to port 0, then let go).
std::uint16_t free_port();

// One line (without its '\n') from a pipe or socket, by the deadline; false
// at the end of the stream, on an error or when the deadline passes.
bool read_line(int fd, std::string& line,
               core::net::Deadline deadline = core::net::Deadline::after(std::chrono::seconds(20)));

// Appends what `fd` gives to `buf` until `done(buf)`, the end of the stream
// or the deadline; true when done.
bool read_until(int fd, std::string& buf, core::net::Deadline deadline,
                const std::function<bool(const std::string&)>& done);

}  // namespace testsupport
