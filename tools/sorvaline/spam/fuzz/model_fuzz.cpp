// The stored model document as it might come back damaged from the store:
// reading never fails, and what it reads encodes to a stable document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sorvaline/spam/model.h"

using namespace sorvaline::spam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Model m = model_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto once = model_to_json(m);
  if (!once.ok()) __builtin_trap();
  const auto twice = model_to_json(model_from_json(*once));
  if (!twice.ok() || *twice != *once) __builtin_trap();
  return 0;
}
