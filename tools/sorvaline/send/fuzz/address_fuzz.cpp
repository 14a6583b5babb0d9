// Addresses and content types come from the compose form and uploads.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/debug_form.h"
#include "sorvaline/send/address.h"
#include "sorvaline/send/message.h"
#include "sorvaline/send/text.h"

// Runs one input through the mail parsers and discards their results, so only a crash or sanitizer
// report counts; input that parses as a mailbox also goes through a whole message build.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = sorvaline::send::parse_mailbox(text);
  if (m.ok() && m->address.size() < 1000) {
    sorvaline::send::Outgoing out;
    out.from = *m;
    out.to = {*m};
    out.subject = std::string(text);
    (void)sorvaline::send::build_message(out);
  }
  (void)sorvaline::send::parse_content_type(text);
  (void)sorvaline::send::ascii_domain(text);
  (void)base::debug_quote(text);
  // Refused input returns 0 too, so libFuzzer may keep it in the corpus.
  return 0;
}
