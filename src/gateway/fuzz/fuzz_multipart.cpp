// parse_multipart and header_param on arbitrary input: the first line is
// the Content-Type value, the rest the body.
#include <cstdint>
#include <string>

#include "gateway/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::size_t nl = in.find('\n');
  std::string_view ct = nl == std::string_view::npos ? in : in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  auto parts = gateway::parse_multipart(ct, body);
  if (parts.ok()) {
    for (const auto& p : *parts) {
      if (p.data.size() > body.size()) __builtin_trap();
    }
  }
  (void)gateway::header_param(body, "filename");
  return 0;
}
