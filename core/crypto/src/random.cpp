#include "core/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace core::crypto {

// getrandom(2) reads the same pool as /dev/urandom without needing a file
// descriptor, and blocks only until the pool is first seeded.
core::Status random_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(std::string("the system's random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return core::ok();
}

core::Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  CORE_TRY(random_fill(out));
  return out;
}

}  // namespace core::crypto
