// Serves the real gateway on 127.0.0.1 (port chosen by the system) over a
// throw-away store, with a framed page at /bench/page and the JSON route
// GET /call/status. Prints "PORT TOKEN" on one line, then serves until
// killed. Argument: a directory for the store.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "atrest/seal.h"
#include "core/crypto/bytes.h"
#include "calls/module.h"
#include "calls/routes.h"
#include "gateway/frame.h"
#include "gateway/gateway.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gateway_bench_server STORE_DIR\n";
    return 2;
  }
  std::string dir = argv[1];
  auto store = tovustore::durable::DurableStore::open(dir + "/store.img");
  if (!store.ok()) {
    std::cerr << "store: " << store.error().display() << "\n";
    return 1;
  }
  std::array<std::uint8_t, 32> seed{};
  auto id = core::crypto::ed25519_from_seed(seed);
  atrest::Key key = atrest::key_from_seed(seed);
  std::string token(64, 'b');
  shell::AppParts parts{.store = atrest::AtRest(std::move(store.value()), key),
                        .signing_key = *id,
                        .token = token,
                        .data_dir = dir,
                        .sidecar_key = key};
  parts.modules.add(std::make_shared<calls::State>());
  auto app = std::make_shared<shell::App>(std::move(parts));
  auto routes = std::make_shared<gateway::Routes>();
  calls::register_routes(*routes);
  routes->get("/bench/page", [](gateway::Ctx& c) {
    c.page(gateway::groups_head(c.app, "") + gateway::groups_bar(c.app) +
           "<div class=\"panel\"><h2>bench</h2><p>a framed page</p></div></div></body></html>");
  });
  auto server = gateway::http::Server::listen("127.0.0.1:0");
  if (!server.ok()) {
    std::cerr << "listen: " << server.error() << "\n";
    return 1;
  }
  auto running = gateway::start(std::move(server.value()), app, routes);
  if (!running.ok()) return 1;
  std::cout << running->port << " " << token << std::endl;
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}
