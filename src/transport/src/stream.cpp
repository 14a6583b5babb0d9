#include "transport/stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/net/socket.h"

namespace transport {

core::Result<Bytes> read_exact(Reader& r, std::size_t n) {
  // Grow in steps so that a length announced by the peer is only paid for
  // as its bytes arrive.
  constexpr std::size_t kStep = 64 * 1024;
  Bytes out;
  out.reserve(std::min(n, kStep));
  while (out.size() < n) {
    std::size_t have = out.size();
    std::size_t want = std::min(n - have, kStep);
    out.resize(have + want);
    auto got = r.read_some(std::span<std::uint8_t>(out.data() + have, want));
    if (!got) return got.context("reading");
    if (*got == 0) return core::fail("reading: the stream ended early");
    out.resize(have + *got);
  }
  return out;
}

core::Status write_exact(Writer& w, ByteView data) {
  auto s = w.write_all(data);
  if (!s) return s.context("writing");
  return core::ok();
}

core::Result<std::size_t> FdReader::read_some(std::span<std::uint8_t> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    return core::net::failure(errno);
  }
}

core::Status FdWriter::write_all(ByteView data) {
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL: a peer that went away is an error here, not a signal
    // that ends the process.
    ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::net::failure(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  return core::ok();
}

}  // namespace transport
