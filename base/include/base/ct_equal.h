// Constant-time equality: the time taken depends on the lengths only, never
// on where two equal-length inputs differ. For secrets (tokens, MACs).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace base {

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
inline bool ct_equal(std::string_view a, std::string_view b) {
  return ct_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                  std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace base
