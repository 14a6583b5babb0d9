// Message fields from untrusted mail through every rule of the filter. The
// input is split at NUL bytes into subject, From, a header name and value,
// plain text, HTML, an attachment name and its content kind.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sorvaline/spam/model.h"
#include "sorvaline/spam/scan.h"
#include "sorvaline/spam/sender.h"

using namespace sorvaline::spam;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> f(8);
  std::size_t k = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && k + 1 < f.size()) {
      ++k;
      continue;
    }
    f[k] += static_cast<char>(data[i]);
  }
  const std::vector<Header> headers = {{f[2], f[3]}, {"reply-to", f[3]}, {"authentication-results", f[3]}};
  const std::vector<std::string> names = {f[6]};
  const std::vector<AttachmentFact> facts = {{f[6], f[7]}};
  const auto found = scan(f[0], f[1], headers, f[4], f[5], names, facts);
  for (std::size_t i = 1; i < found.size(); ++i)
    if (found[i - 1].weight < found[i].weight) __builtin_trap();
  for (const auto& x : found) (void)x.to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  Model m;
  m.min = 0;
  learn(m, f[4], f[0], true);
  (void)classify(m, f[5], f[0]);
  (void)ban_sender(m, f[1]);
  (void)sender_banned(m, f[1]);
  (void)sender_match(f[1], f[2]);
  (void)header_verdict(headers);
  (void)auth_pass(headers);
  if (!model_to_json(m).ok()) __builtin_trap();
  return 0;
}
