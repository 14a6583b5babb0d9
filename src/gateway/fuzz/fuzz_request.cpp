// The server's parsing half on arbitrary bytes: head end, head parse, then
// the body (Content-Length or chunked) from what follows, and the target
// and query parsing the gateway applies after it.
#include <cstdint>
#include <cstring>
#include <string>

#include "gateway/http_parse.h"
#include "gateway/url.h"
#include "base/ct_equal.h"
#include "base/utf8.h"

namespace {

struct Source : gateway::http::ByteSource {
  std::string_view data;
  core::Result<std::size_t> read_some(char* p, std::size_t n) override {
    std::size_t k = std::min(n, data.size());
    std::memcpy(p, data.data(), k);
    data.remove_prefix(k);
    return k;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto end = gateway::http::find_head_end(in);
  if (!end) return 0;
  auto head = gateway::http::parse_request_head(in.substr(0, *end));
  if (!head.ok()) return 0;
  Source src;
  src.data = in.substr(*end);
  gateway::http::BodyReader body(src, head->content_length, head->chunked);
  (void)body.read_all(1 << 16);
  auto target = gateway::parse_target(head->target);
  if (target.ok()) (void)gateway::form_map(target->query);
  for (const auto& h : head->headers) (void)base::trim_unicode(h.value);
  return 0;
}
