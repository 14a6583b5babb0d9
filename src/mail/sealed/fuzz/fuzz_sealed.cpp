// Any message body through the sealed-block reader and any service answer
// through the success test: no crash, and a body never opens under a key
// that did not seal it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/sealed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)relay::payload(text);
  (void)relay::confirms(text);
  const std::string priv(64, '1'), pub(64, '2');
  auto opened = relay::decrypt(pub, priv, text);
  // Opening needs a tag made under the derived key: random input must fail.
  if (opened.ok()) std::abort();
  return 0;
}
