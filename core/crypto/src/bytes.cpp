/*
 * Converts bytes to and from hex and Base64 text, and erases buffers. The decoders check the
 * length first, then each character, and return an error instead of partial output. Base64
 * encoding and decoding both pack a group into one 24-bit number, three bytes on one side and four
 * 6-bit values on the other.
 */
#include "core/crypto/bytes.h"

#include <openssl/crypto.h>

#include "base/hex.h"

namespace core::crypto {

namespace {
constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string hex_encode(ByteView data) {
  std::string out;
  out.resize(data.size() * 2);
  for (std::size_t i = 0; i < data.size(); ++i) {
    // High half first: 0xaf becomes "af".
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

core::Result<Bytes> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return core::fail("hex text has an odd number of digits");
  Bytes out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = base::hex_value(text[2 * i]);
    int lo = base::hex_value(text[2 * i + 1]);
    // Tested before the halves are joined, since a negative value would corrupt the byte.
    if (hi < 0 || lo < 0) return core::fail("hex text holds a character that is not a hex digit");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(ByteView data) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
    // No mask is needed, as v has at most 24 bits and the shift leaves 6.
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  std::size_t rest = data.size() - i;
  if (rest == 1) {
    // Missing bytes count as zero bits. The single byte 0x4d gives v = 0x4d0000, so indexes 19 and
    // 16, and the text "TQ==".
    std::uint32_t v = data[i] << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = data[i] << 16 | data[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

core::Result<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return core::fail("base64 text length is not a multiple of four");
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int pad = 0;
    // Padding is recognised only at the end of the last group. Any other "=" reaches base64_value,
    // gets -1 and is refused, as in "AA=A" or "A===".
    if (last) {
      if (text[i + 3] == '=') pad = 1;
      if (pad == 1 && text[i + 2] == '=') pad = 2;
    }
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 - pad; ++k) {
      v[k] = base64_value(text[i + k]);
      if (v[k] < 0) return core::fail("base64 text holds a character outside the alphabet");
    }
    // Padded positions stay 0 in v. "TQ==" gives 19 and 16, so w is 0x4d0000 and one byte, 0x4d,
    // comes out. "TR==" would give the same byte, but 17 & 15 is 1, so the check below refuses it.
    std::uint32_t w = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out.push_back(static_cast<std::uint8_t>(w >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(w >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(w));
    // Bits that the padding says are unused must be zero: otherwise several
    // texts would decode to the same bytes.
    if ((pad == 1 && (v[2] & 3) != 0) || (pad == 2 && (v[1] & 15) != 0))
      return core::fail("base64 text is not canonical");
  }
  return out;
}


// OPENSSL_cleanse is used because a plain memset before a buffer dies may be optimised away.
void wipe(std::span<std::uint8_t> data) {
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
}

}  // namespace core::crypto
