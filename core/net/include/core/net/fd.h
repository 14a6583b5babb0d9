// core::net::UniqueFd: the network code's name for base::UniqueFd, the one
// owner of a file descriptor.
#pragma once

#include "base/unique_fd.h"

namespace core::net {

using UniqueFd = base::UniqueFd;

}  // namespace core::net
