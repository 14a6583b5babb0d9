// Test support: the hostile IMAP server (tools/sorvaline/sync/tests/support/
// hostile_imap.py) started in one mode, TLS with the test CA's server
// certificate, and the port it says on its first line.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/proc/proc.h"
#include "dovecot_env.h"

namespace tovu_test {

struct HostileServer {
  core::proc::Child child;
  uint16_t port = 0;
  std::string rest;  // what it wrote after its first line
};

// Nothing when it did not start or gave no port within `wait` (Python starts
// slowly on a loaded machine, hence the generous default).
inline std::optional<HostileServer> start_hostile(const std::string& mode, const Dovecot& dc,
                                                  std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  const std::string certs = dc.ca.substr(0, dc.ca.rfind('/'));
  auto c = core::proc::start({"python3", TOVU_HOSTILE_IMAP, mode, certs + "/server.pem", certs + "/server.key"},
                             core::proc::Pipes{false, true, false});
  if (!c) return std::nullopt;
  HostileServer s{std::move(*c), 0, {}};
  const auto until = std::chrono::steady_clock::now() + wait;
  while (s.rest.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{s.child.stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(s.child.stdout_fd(), buf, sizeof buf);
    if (n <= 0) break;
    s.rest.append(buf, static_cast<std::size_t>(n));
  }
  const auto nl = s.rest.find('\n');
  if (nl == std::string::npos || nl == 0 || nl > 5) return std::nullopt;
  s.port = static_cast<uint16_t>(std::stoi(s.rest.substr(0, nl)));
  s.rest.erase(0, nl + 1);
  return s;
}

}  // namespace tovu_test
