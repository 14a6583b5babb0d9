/*
 * Gives tests temporary directories, whole-file reads and writes, distinct TCP ports and reads
 * from descriptors under a deadline. A TempDir owns its directory and removes the whole tree when
 * destroyed.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include "core/net/socket.h"
#include "testsupport/files.h"
#include "testsupport/net.h"
#include "testsupport/temp_dir.h"

namespace testsupport {

TempDir::TempDir(const std::string& prefix, const std::string& parent) {
  const std::filesystem::path in = parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent);
  std::string t = (in / (prefix + "-XXXXXX")).string();
  // mkdtemp writes the final name over the six X characters, so t needs writable storage and then
  // holds the real path.
  if (!::mkdtemp(t.data())) std::abort();
  path = t;
}

TempDir::~TempDir() {
  std::error_code ec;
  // With an error code the removal reports failure without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path, ec);
}

std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::uint16_t free_port() {
  // A port let go can be handed out again at once; a test that picks two
  // before starting the programs that bind them must get two.
  static std::mutex mu;
  static std::set<std::uint16_t> given;
  std::lock_guard<std::mutex> hold(mu);
  for (;;) {
    auto fd = core::net::listen_tcp("127.0.0.1:0", 1);
    if (!fd.ok()) std::abort();
    const std::uint16_t port = core::net::local_port(fd->get());
    // A port given before fails to insert, and the loop asks for another.
    if (given.insert(port).second) return port;
  }
}

// Reads byte by byte so that nothing after the newline is taken from the descriptor; the next call
// starts at the next line. On failure, line may hold a partial line.
bool read_line(int fd, std::string& line, core::net::Deadline deadline) {
  line.clear();
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, deadline.poll_ms()) <= 0) return false;
    char c;
    if (::read(fd, &c, 1) != 1) return false;
    if (c == '\n') return true;
    line += c;
  }
}

bool read_until(int fd, std::string& buf, core::net::Deadline deadline,
                const std::function<bool(const std::string&)>& done) {
  while (!done(buf) && !deadline.expired()) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of at most 100 ms, then looks at the condition and the deadline again.
    if (::poll(&p, 1, std::min(deadline.poll_ms(), 100)) <= 0) continue;
    char tmp[4096];
    const ssize_t k = ::read(fd, tmp, sizeof tmp);
    if (k <= 0) break;
    buf.append(tmp, static_cast<std::size_t>(k));
  }
  return done(buf);
}

}  // namespace testsupport
