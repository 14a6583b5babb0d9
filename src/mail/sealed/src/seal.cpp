// Sealed blocks: "BEGIN TOVU SEALED", Base64 of ephemeral public key (32)
// | nonce (12) | ChaCha20-Poly1305 ciphertext and tag, optionally
// "END TOVU SEALED".
#include "base/ascii.h"
#include "base/utf8.h"
#include "core/crypto/aead.h"
#include "core/crypto/hash.h"
#include "core/crypto/x25519.h"
#include "mail/sealed.h"

namespace relay {
namespace {

constexpr std::string_view kBegin = "BEGIN TOVU SEALED";
constexpr std::string_view kEnd = "END TOVU SEALED";
// Ephemeral key, nonce and tag make 60 bytes; a block of exactly that size holds an empty text.
constexpr std::size_t kMinPayload = 32 + 12 + 16;

}  // namespace

std::optional<core::crypto::Key32> hex_bytes(std::string_view text) {
  // Surrounding blanks are dropped and either letter case is read. 64 digits give the 32 bytes
  // needed, while 62 give 31 and are refused.
  auto b = core::crypto::hex_decode(base::trim(text));
  if (!b.ok() || b->size() != 32) return std::nullopt;
  core::crypto::Key32 k{};
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

std::optional<core::crypto::Bytes> payload(std::string_view body) {
  auto begin = body.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(begin + kBegin.size());
  // Without an end marker find returns npos, and substr then keeps everything to the end of the
  // body.
  rest = rest.substr(0, rest.find(kEnd));
  std::string b64;
  b64.reserve(rest.size());
  for (char c : rest)
    if (!base::in_set(c, base::kAsciiSpace)) b64 += c;
  auto bytes = core::crypto::base64_decode(b64);
  if (!bytes.ok()) return std::nullopt;
  return std::move(*bytes);
}

core::Result<std::string> decrypt(std::string_view pub_hex, std::string_view priv_hex, std::string_view body) {
  auto data = payload(body);
  if (!data) return core::fail("no sealed payload");
  // Must come before the fixed offsets below: copying 32 bytes and taking the spans at 32 and 44
  // rely on it.
  if (data->size() < kMinPayload) return core::fail("sealed payload is too short");
  auto priv = hex_bytes(priv_hex);
  if (!priv) return core::fail("bad private key");
  auto pub = hex_bytes(pub_hex);
  if (!pub) return core::fail("bad public key");
  core::crypto::Key32 eph{};
  std::copy(data->begin(), data->begin() + 32, eph.begin());
  auto shared = core::crypto::x25519(*priv, eph);
  if (!shared.ok()) return core::fail("key derivation");
  // The salt is the ephemeral key followed by the account's public key, 64 bytes in this order. A
  // sealer that swaps them, or a wrong public key here, leads to a different key and a failed
  // open.
  core::crypto::Bytes salt(eph.begin(), eph.end());
  salt.insert(salt.end(), pub->begin(), pub->end());
  auto key = core::crypto::hkdf_sha256(*shared, salt, core::crypto::as_bytes(kSealLabel), 32);
  // Wiped before the result is checked, so the failing path clears the shared secret too.
  core::crypto::wipe(*shared);
  if (!key.ok()) return core::fail("key derivation");
  core::crypto::ByteView all(*data);
  // Bytes 32 to 43 are the nonce and the rest is ciphertext with its tag; a 71-byte block leaves
  // 27, which is 11 bytes of text and 16 of tag.
  auto plain = core::crypto::chacha20poly1305_open(*key, all.subspan(32, 12), {}, all.subspan(44));
  core::crypto::wipe(*key);
  if (!plain.ok()) return core::fail("this key does not open the message");
  std::string text(plain->begin(), plain->end());
  if (!base::valid_utf8(text)) return core::fail("the sealed body is not text");
  return text;
}

}  // namespace relay
