// WebSocket frames and the relay frames inside them, from arbitrary bytes a
// client sends, through the real reader on a socket. The first input byte
// picks the side (server: masked frames expected).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/net/socket.h"
#include "transport/relay_frame.h"
#include "transport/ws.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 150000) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  int big = 1 << 20;
  (void)::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  (void)::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  auto d = core::net::Deadline::after(std::chrono::seconds(2));
  (void)core::net::write_all(fds[0], std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), d);
  ::shutdown(fds[0], SHUT_WR);
  transport::WsReader r(fds[1], (data[0] & 1) != 0);
  r.timeouts.overall = d;
  for (int i = 0; i < 256; ++i) {
    auto f = transport::read_relay_frame(r);
    if (!f) break;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
