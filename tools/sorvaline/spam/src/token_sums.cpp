#include "sorvaline/spam/token_sums.h"

#include <cstring>

#include "base/byte_words.h"

namespace sorvaline::spam {
namespace {

constexpr std::size_t kFirstSlots = 1024;
constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15u;
constexpr std::uint64_t kTaken = std::uint64_t{1} << 63;

std::uint64_t mix(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * kMul;
  return h ^ (h >> 32);
}

std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// Eight bytes at a time: most tokens take one or two steps. The bytes past
// the last whole eight are read as the token's last eight, or (a shorter
// token) as overlapping halves, not copied one by one into a word: the
// length is hashed too, so that still tells every token of that length
// apart. Not a hash for keeping secrets, only for spreading tokens over the
// slots; the low bits choose the slot, so the last steps mix the high ones
// down.
std::uint64_t hash_of(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = n * kMul;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) h = mix(h, base::words::load8(p + i));
    if (i < n) h = mix(h, base::words::load8(p + n - 8));
  } else if (n >= 4) {
    h = mix(h, std::uint64_t{load4(p)} << 32 | load4(p + n - 4));
  } else if (n > 0) {
    const auto byte = [&](std::size_t k) { return std::uint64_t{static_cast<unsigned char>(p[k])}; };
    h = mix(h, byte(0) << 16 | byte(n / 2) << 8 | byte(n - 1));
  }
  h *= 0xBF58476D1CE4E5B9u;
  h ^= h >> 29;
  return h | kTaken;
}

}  // namespace

TokenSums::Sum& TokenSums::operator[](std::string_view token) {
  if ((used_ + 1) * 4 > slots_.size() * 3) grow();
  const std::uint64_t h = hash_of(token);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.hash == 0) {
      s.hash = h;
      s.at = bytes_.size();
      s.len = token.size();
      bytes_.append(token);
      ++used_;
      return s.sum;
    }
    if (s.hash == h && s.len == token.size() &&
        (s.len == 0 || std::memcmp(bytes_.data() + s.at, token.data(), s.len) == 0))
      return s.sum;
  }
}

void TokenSums::grow() {
  std::vector<Slot> old(slots_.empty() ? kFirstSlots : slots_.size() * 2);
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.hash == 0) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

}  // namespace sorvaline::spam
