// Bytes from the system's random source. A failed read fails the caller's
// operation; nothing falls back to a weaker source. Thread-safe.
#pragma once

#include "core/crypto/bytes.h"

namespace core::crypto {

core::Status random_fill(std::span<std::uint8_t> out);
core::Result<Bytes> random_bytes(std::size_t n);

}  // namespace core::crypto
