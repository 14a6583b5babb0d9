// The relay's request payloads from arbitrary bytes: the first byte picks
// the request, the rest is its payload, answered against in-memory tables
// that persist across inputs (so publishes feed later searches).
#include <cstddef>
#include <cstdint>

#include "core/json.h"
#include "mailbox/mailbox.h"
#include "relay_server/directory_ops.h"
#include "relay_server/relay.h"

namespace {
struct Null final : transport::Writer {
  core::Status write_all(transport::ByteView) override { return core::ok(); }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static transport::RelayServerTables tables;
  if (size == 0) return 0;
  Null w;
  transport::ByteView p(data + 1, size - 1);
  std::string_view text(reinterpret_cast<const char*>(p.data()), p.size());
  switch (data[0] % 8) {
    case 0: (void)transport::handle_bind(w, p, tables); break;
    case 1: (void)transport::handle_lookup(w, p, tables); break;
    case 2: (void)transport::handle_list(w, p, tables); break;
    case 3: (void)transport::handle_search(w, p, tables); break;
    case 4: (void)transport::handle_rate(w, p, tables); break;
    case 5: (void)transport::mail_store_reply(w, nullptr, p); break;
    case 6: (void)mailbox::parse_stored(text); break;
    default: {
      auto j = core::parse_json_strict(text);
      if (j) (void)transport::rendezvous_from_json(*j);
      break;
    }
  }
  // Keep the tables bounded across a long run.
  if (tables.listings.size() > 100) tables.listings.clear();
  return 0;
}
