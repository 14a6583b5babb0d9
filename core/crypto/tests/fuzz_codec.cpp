// Decoders of outside text and ML-KEM inputs from peers. Strict Base64 must
// be canonical: whatever decodes re-encodes to the very same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/crypto/bytes.h"
#include "core/crypto/mlkem.h"

using namespace core::crypto;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto b = base64_decode(text);
  if (b.ok() && base64_encode(*b) != text) std::abort();
  auto h = hex_decode(text);
  if (h.ok() && h->size() * 2 != size) std::abort();
  if (size >= kMlkemEkLen) {
    static const auto kp = mlkem768_keygen_derand(Key32{}, Key32{});
    Key32 m{};
    (void)mlkem768_encaps_derand(ByteView(data, kMlkemEkLen), m);
    if (size >= kMlkemCtLen) (void)mlkem768_decaps(kp.dk, ByteView(data, kMlkemCtLen));
  }
  return 0;
}
