#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <mutex>
#include <unistd.h>

#include "core/util.h"
#include "base/os_error.h"

namespace core {
namespace {

std::mutex& device_mu() {
  static std::mutex mu;
  return mu;
}
std::string& device_slot() {
  static std::string path = "/dev/urandom";
  return path;
}

std::string device() {
  std::lock_guard<std::mutex> g(device_mu());
  return device_slot();
}

// The kernel's source behind /dev/urandom without a file opened per call
// (every sealed write takes a nonce). False when the call is not there (an
// old kernel or a sandbox that refuses it): the device is read instead.
bool fill_from_kernel(std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += std::size_t(r);
  }
  return true;
}

}  // namespace

void set_random_device(std::string path) {
  std::lock_guard<std::mutex> g(device_mu());
  device_slot() = path.empty() ? "/dev/urandom" : std::move(path);
}

Result<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
  const std::string path = device();
  if (path == "/dev/urandom") {
    std::vector<std::uint8_t> out(n);
    if (fill_from_kernel(out.data(), n)) return out;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(base::os_error(errno));
  std::vector<std::uint8_t> out(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(base::os_error(e));
    }
    if (r == 0) {
      ::close(fd);
      return fail("the random device ended after " + std::to_string(got) + " of " +
                  std::to_string(n) + " bytes");
    }
    got += std::size_t(r);
  }
  ::close(fd);
  return out;
}

}  // namespace core
