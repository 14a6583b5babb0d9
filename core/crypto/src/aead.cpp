/*
 * Seals and opens messages with AES-256-GCM or ChaCha20-Poly1305 through OpenSSL's EVP interface.
 * The public functions only pick the cipher; the shared helpers do the work, one fresh context per
 * call, so calls share no mutable state of their own. Sealing runs init, associated data,
 * plaintext, final, then reads the tag out. Opening mirrors this but must hand the tag in before
 * the final step, which is where it is checked. Nothing here tracks nonces, so keeping them unique
 * per key is up to the caller.
 */
#include "core/crypto/aead.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace core::crypto {

namespace {

// Lets Ctx free the context on every early return; EVP_CIPHER_CTX_free also clears the key state
// held in it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Takes the oldest entry of the thread's OpenSSL error queue as text and drops the rest, so a
// later failure does not report leftovers of this one. An empty queue gives a generic sentence.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "the cipher refused the input";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Must run before the init calls: OpenSSL gets key and nonce as bare pointers and would read past
// a short buffer. Twelve bytes is the default nonce length of both ciphers, so no length is set on
// the context.
core::Status check_sizes(ByteView key, ByteView nonce) {
  if (key.size() != kAeadKeyLen)
    return core::fail("key: wrong length " + std::to_string(key.size()) + " (want 32)");
  if (nonce.size() != kAeadNonceLen)
    return core::fail("nonce: wrong length " + std::to_string(nonce.size()) + " (want 12)");
  return core::ok();
}

// One AEAD operation. OpenSSL takes a null pointer for empty input buffers
// badly in some modes, so empty spans are given a dummy address.
// Writes ciphertext || tag to out, which holds plaintext.size() + 16 bytes.
core::Status seal_into(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                       std::uint8_t* out) {
  CORE_TRY(check_sizes(key, nonce));
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::fail("sealing: out of memory");
  static const std::uint8_t kDummy = 0;
  int len = 0;
  if (EVP_EncryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1)
    return core::fail("sealing: " + openssl_reason());
  // A null output pointer marks the input as associated data: authenticated, not encrypted. It has
  // to go in before any plaintext.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return core::fail("sealing: " + openssl_reason());
  int total = 0;
  if (EVP_EncryptUpdate(ctx.get(), out, &len,
                        plaintext.empty() ? &kDummy : plaintext.data(),
                        static_cast<int>(plaintext.size())) != 1)
    return core::fail("sealing: " + openssl_reason());
  // Each call overwrites len, so the count from the associated data is discarded here and only
  // ciphertext bytes add up.
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), out + total, &len) != 1)
    return core::fail("sealing: " + openssl_reason());
  total += len;
  // The tag exists only after the final step. For a 5-byte plaintext total is 5, and the tag fills
  // out[5] to out[20].
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, out + total) != 1)
    return core::fail("sealing: " + openssl_reason());
  return core::ok();
}

core::Result<Bytes> seal(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad,
                         ByteView plaintext) {
  Bytes out(plaintext.size() + kAeadTagLen);
  CORE_TRY(seal_into(cipher, key, nonce, aad, plaintext, out.data()));
  return out;
}

core::Result<Bytes> open(const EVP_CIPHER* cipher, ByteView key, ByteView nonce, ByteView aad,
                         ByteView sealed) {
  CORE_TRY(check_sizes(key, nonce));
  // Input too short to hold a tag gets the same answer as a forged one. Exactly 16 bytes is legal:
  // n is 0 and only the tag is checked.
  if (sealed.size() < kAeadTagLen) return core::fail(core::ErrorKind::corrupt, "authentication failed");
  std::size_t n = sealed.size() - kAeadTagLen;
  Ctx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return core::fail("opening: out of memory");
  static const std::uint8_t kDummy = 0;
  int len = 0;
  Bytes out(n + 1);  // never zero-sized, so data() is a real buffer
  if (EVP_DecryptInit_ex(ctx.get(), cipher, nullptr, key.data(), nonce.data()) != 1)
    return core::fail("opening: " + openssl_reason());
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    return core::fail("opening: " + openssl_reason());
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &len, n == 0 ? &kDummy : sealed.data(),
                        static_cast<int>(n)) != 1)
    return core::fail("opening: " + openssl_reason());
  int total = len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kAeadTagLen,
                          const_cast<std::uint8_t*>(sealed.data() + n)) != 1)
    return core::fail("opening: " + openssl_reason());
  // The update above has already written unverified plaintext to out, so on a tag mismatch it is
  // wiped before returning and never reaches the caller.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    ERR_clear_error();
    wipe(out);
    return core::fail(core::ErrorKind::corrupt, "authentication failed");
  }
  total += len;
  // Drops the spare byte added at allocation, leaving n bytes of plaintext.
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace

core::Result<Bytes> aes256gcm_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  return seal(EVP_aes_256_gcm(), key, nonce, aad, plaintext);
}
core::Status aes256gcm_seal_into(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext,
                                 std::span<std::uint8_t> out) {
  // seal_into writes through a raw pointer without knowing the buffer's size, so this check is
  // what prevents an overrun.
  if (out.size() != plaintext.size() + kAeadTagLen) return core::fail("sealing: the output does not fit");
  return seal_into(EVP_aes_256_gcm(), key, nonce, aad, plaintext, out.data());
}
core::Result<Bytes> aes256gcm_open(ByteView key, ByteView nonce, ByteView aad, ByteView sealed) {
  return open(EVP_aes_256_gcm(), key, nonce, aad, sealed);
}
core::Result<Bytes> chacha20poly1305_seal(ByteView key, ByteView nonce, ByteView aad,
                                          ByteView plaintext) {
  return seal(EVP_chacha20_poly1305(), key, nonce, aad, plaintext);
}
core::Result<Bytes> chacha20poly1305_open(ByteView key, ByteView nonce, ByteView aad,
                                          ByteView sealed) {
  return open(EVP_chacha20_poly1305(), key, nonce, aad, sealed);
}

}  // namespace core::crypto
