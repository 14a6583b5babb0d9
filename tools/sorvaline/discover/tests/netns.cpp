/*
 * Moves the test process into fresh mount and network namespaces during static initialisation and
 * keeps the outcome as text. The first state() call runs enter(), once; failure() returns that
 * stored result. bind_file() relies on an empty failure() to keep its mounts private.
 */
#include "netns.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace netns {
namespace {

bool write_file(const char* path, const std::string& text) {
  std::ofstream f(path);
  f << text;
  return static_cast<bool>(f.flush());
}

std::string enter() {
  // Read before unshare: a user namespace without a map reports overflow ids instead.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  int flags = CLONE_NEWNS | CLONE_NEWNET;
  if (uid != 0) flags |= CLONE_NEWUSER;
  if (unshare(flags) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (uid != 0) {
    // An unprivileged gid_map write is refused until setgroups is denied.
    write_file("/proc/self/setgroups", "deny");
    // Uid 1000 gives "0 1000 1": root inside, 1000 outside.
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
      return "cannot map the user into the namespace";
  }
  // Keeps later bind mounts from propagating to the parent namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making mounts private: ") + std::strerror(errno);
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::string("socket: ") + std::strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  // Flags are read first so that adding IFF_UP keeps the others.
  bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  close(s);
  if (!up) return std::string("bringing lo up: ") + std::strerror(errno);
  return "";
}

const std::string& state() {
  static const std::string s = enter();
  return s;
}

// Entered during static initialisation, before any thread exists.
const bool entered = (state(), true);

}  // namespace

const std::string& failure() { return state(); }

// The mount covers an existing target without altering the file beneath; `why` is set only on
// failure.
bool bind_file(const std::string& source, const std::string& target, std::string* why) {
  if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    *why = "bind " + target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace netns
