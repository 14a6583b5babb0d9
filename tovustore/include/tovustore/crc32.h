// CRC-32 of IEEE 802.3 as zlib, gzip and PNG use it (reflected polynomial
// 0xEDB88320, preset to all ones, result complemented). Stateless.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovustore {

// Continue a running CRC: crc32_update(crc32_update(0, a), b) == CRC of a||b.
std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t len);
inline std::uint32_t crc32(const void* data, std::size_t len) { return crc32_update(0, data, len); }

}  // namespace tovustore
