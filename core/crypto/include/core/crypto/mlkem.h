// ML-KEM-768 (FIPS 203), our own implementation. Secret-dependent work runs
// in constant time: no branch or table index depends on a secret, and
// decapsulation's implicit rejection uses a constant-time compare and
// select. Thread-safe; keys are plain values.
#pragma once

#include <utility>

#include "core/crypto/bytes.h"

namespace core::crypto {

inline constexpr std::size_t kMlkemEkLen = 1184;
inline constexpr std::size_t kMlkemDkLen = 2400;
inline constexpr std::size_t kMlkemCtLen = 1088;

using MlkemEk = std::array<std::uint8_t, kMlkemEkLen>;
using MlkemDk = std::array<std::uint8_t, kMlkemDkLen>;
using MlkemCt = std::array<std::uint8_t, kMlkemCtLen>;

struct MlkemKeyPair {
  MlkemDk dk{};
  MlkemEk ek{};
};

struct MlkemEncapsulation {
  MlkemCt ct{};
  Key32 shared{};
};

// Deterministic key generation from the seeds d and z.
MlkemKeyPair mlkem768_keygen_derand(const Key32& d, const Key32& z);
// Key generation from 64 bytes of the system's random source.
core::Result<MlkemKeyPair> mlkem768_keygen();

// The encapsulation-key check: the right length, and every 12-bit
// coefficient below q (re-encoding gives the same bytes).
core::Status mlkem768_check_ek(ByteView ek);
// The decapsulation-key check: the right length and the embedded hash of
// the encapsulation key matches.
core::Status mlkem768_check_dk(ByteView dk);

// Deterministic encapsulation with the message m; runs the ek check first.
core::Result<MlkemEncapsulation> mlkem768_encaps_derand(ByteView ek, const Key32& m);
core::Result<MlkemEncapsulation> mlkem768_encaps(ByteView ek);

// Decapsulation with implicit rejection: a ciphertext that does not
// re-encrypt to itself yields the pseudo-random rejection secret instead of
// an error. Fails only on a ciphertext of the wrong length.
core::Result<Key32> mlkem768_decaps(const MlkemDk& dk, ByteView ct);

}  // namespace core::crypto
