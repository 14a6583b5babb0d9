// transport_handle over arbitrary operation texts, against a scratch
// store and data folder made once per run. Each input runs on a channel
// of its own, so unfinished transfers go with it.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "atrest/seal.h"
#include "messaging/handle.h"

namespace {

struct Scratch {
  std::shared_ptr<shell::App> app;
  std::unique_ptr<messaging::Messaging> m;
  Scratch() {
    std::string dir = (std::filesystem::temp_directory_path() / "tovu-fuzz-msg-XXXXXX").string();
    if (!mkdtemp(dir.data())) std::abort();
    auto store = tovustore::durable::DurableStore::open(dir + "/store.img");
    if (!store.ok()) std::abort();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(9);
    auto id = core::crypto::ed25519_from_seed(seed);
    atrest::Key key = atrest::key_from_seed(seed);
    shell::AppParts parts{.store = atrest::AtRest(std::move(store.value()), key),
                          .signing_key = *id,
                          .handle = "bob",
                          .token = "",
                          .data_dir = dir,
                          .reach = std::nullopt,
                          .relays = {},
                          .agent_cmd = std::nullopt,
                          .sidecar_key = key,
                          .form_target = std::nullopt,
                          .page_class = 7,
                          .desktop = {},
                          .modules = {}};
    app = std::make_shared<shell::App>(std::move(parts));
    m = std::make_unique<messaging::Messaging>(*app, messaging::Loaded{});
    m->peers.lock()->emplace("alice", messaging::PeerBind{"h:1", std::string(64, 'a')});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch s;
  // One cell carries at most 1022 bytes; split longer inputs into cells
  // at newlines so a transfer can run within one input.
  std::string text(reinterpret_cast<const char*>(data), size);
  messaging::Channel ch(*s.m, core::crypto::Key32{});
  std::size_t at = 0;
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    std::string op = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (op.size() <= 1022) {
      auto r = ch.handle(op);
      if (r.ok() && r->size() > 1022 && op.find("\"get\"") == std::string::npos) std::abort();
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return 0;
}
