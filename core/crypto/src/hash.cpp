/*
 * Computes one-shot digests through OpenSSL, and HMAC and HKDF on top of libsodium's HMAC-SHA-256.
 * For HKDF, extract condenses the input key material into a 32-byte key, and expand stretches that
 * key by feeding each MAC output into the next. Nothing is kept between calls.
 */
#include "core/crypto/hash.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sodium.h>

namespace core::crypto {

std::array<std::uint8_t, 20> sha1(ByteView data) {
  std::array<std::uint8_t, 20> out{};
  SHA1(data.data(), data.size(), out.data());
  return out;
}

Key32 sha256(ByteView data) {
  Key32 out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::array<std::uint8_t, 64> sha512(ByteView data) {
  std::array<std::uint8_t, 64> out{};
  SHA512(data.data(), data.size(), out.data());
  return out;
}

std::string sha256_hex(ByteView data) { return hex_encode(sha256(data)); }

Key32 hmac_sha256(ByteView key, ByteView data) {
  // libsodium's HMAC state costs a fraction of an OpenSSL MAC object, which
  // matters in HKDF's many small calls.
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, key.data(), key.size());
  crypto_auth_hmacsha256_update(&st, data.data(), data.size());
  Key32 out{};
  crypto_auth_hmacsha256_final(&st, out.data());
  sodium_memzero(&st, sizeof st);
  return out;
}

Key32 hkdf_extract(ByteView salt, ByteView ikm) {
  Key32 zero{};
  return hmac_sha256(salt.empty() ? ByteView(zero) : salt, ikm);
}

core::Result<Bytes> hkdf_expand(ByteView prk, ByteView info, std::size_t length) {
  // The counter is a single byte, so at most 255 blocks of 32 bytes (8160 in all) can be made
  // without using a counter value twice.
  if (length > 255 * 32) return core::fail("hkdf output too long");
  Bytes out;
  out.reserve(length);
  Bytes block;
  Key32 t{};
  std::size_t t_len = 0;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    // The first block has no predecessor: t_len is 0, so only info and the counter go in.
    block.assign(t.begin(), t.begin() + t_len);
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(counter);
    t = hmac_sha256(prk, block);
    t_len = t.size();
    // Cuts the last block: a length of 42 takes 32 bytes, then 10.
    std::size_t take = std::min(t.size(), length - out.size());
    out.insert(out.end(), t.begin(), t.begin() + take);
  }
  wipe(t);
  wipe(block);
  return out;
}

core::Result<Bytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, std::size_t length) {
  Key32 prk = hkdf_extract(salt, ikm);
  auto out = hkdf_expand(prk, info, length);
  wipe(prk);
  return out;
}

}  // namespace core::crypto
