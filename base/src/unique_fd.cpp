#include "core/net/fd.h"

#include <unistd.h>

namespace core::net {

void UniqueFd::reset(int fd) noexcept {
  // Linux releases the descriptor even when close reports EINTR, so a
  // retry could close a descriptor another thread just opened.
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

}  // namespace core::net
