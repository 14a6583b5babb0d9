// What a relay says to its client, as arbitrary bytes: every answer
// reading, circuit offers, and mailbox deliveries (opened with a test
// identity, stored nowhere).
#include <cstddef>
#include <cstdint>

#include "transport/relay_client.h"
#include "transport/relay_listen.h"

namespace {
struct Sink final : transport::Writer {
  core::Status write_all(transport::ByteView) override { return core::ok(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  transport::RelayFrame f{data[0], transport::Bytes(data + 1, data + size)};
  (void)transport::read_lookup_answer(f);
  (void)transport::read_presence_answer(f);
  (void)transport::read_search_answer(f);
  (void)transport::read_rate_answer(f);
  (void)transport::parse_offer(f.payload);
  static const transport::RelayClientConfig cfg = [] {
    transport::RelayClientConfig c;
    c.serve.identity = core::crypto::ed25519_from_seed(std::vector<std::uint8_t>(32, 9)).value();
    c.store_mail = [](const std::string&, const std::string& text, const std::string&) -> core::Result<transport::StoredMail> {
      return transport::StoredMail{std::to_string(text.size()), {}, false};
    };
    c.log = [](const std::string&) {};
    return c;
  }();
  Sink w;
  (void)transport::take_delivery(f.payload, cfg, w);
  return 0;
}
