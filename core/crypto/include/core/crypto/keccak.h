// SHA-3 and SHAKE (FIPS 202) over our own Keccak-f[1600], used by ML-KEM.
// A Sponge is a plain value owned by one thread; the free functions are
// thread-safe.
#pragma once

#include "core/crypto/bytes.h"

namespace core::crypto {

class Sponge {
 public:
  // rate in bytes (168 SHAKE128, 136 SHAKE256 and SHA3-256, 72 SHA3-512);
  // suffix is the domain byte (0x1f SHAKE, 0x06 SHA-3).
  Sponge(std::size_t rate, std::uint8_t suffix);

  // Absorbing after the first squeeze is a programming error and ignored.
  void absorb(ByteView data);
  // Squeezes may be of any length and continue where the last one ended.
  void squeeze(std::span<std::uint8_t> out);
  // Whole blocks of `rate` bytes, straight from the state; the unread rest
  // of a partly squeezed block is skipped.
  void squeeze_blocks(std::uint8_t* out, std::size_t blocks);
  std::size_t rate() const { return rate_; }

 private:
  void finish();
  std::uint64_t s_[25] = {};
  std::size_t rate_;
  std::size_t pos_ = 0;
  std::uint8_t suffix_;
  bool squeezing_ = false;
};

Sponge shake128();
Sponge shake256();

Key32 sha3_256(ByteView data);
std::array<std::uint8_t, 64> sha3_512(ByteView data);
void shake256(ByteView data, std::span<std::uint8_t> out);

void keccak_f1600(std::uint64_t state[25]);
// Four permutations at once, lane l of state k at state[l][k]: ML-KEM's
// matrix is nine independent SHAKE128 streams, sampled four at a time.
void keccak_f1600_x4(std::uint64_t state[25][4]);

}  // namespace core::crypto
