// The chat, inbox and room pages holding 10,000 messages, timed at the
// gateway from the request to the last byte of the answer (a fresh
// loopback connection per request, median of 21). Target: under 50 ms.
//
// The program keeps the newest 200 inbox lines, so a running program never
// shows more than 200 on these pages; the inbox here is filled past that
// cap on purpose, to measure the pages at 10,000 lines. The room holds
// every tenth line.
//
//   bench_pages [MESSAGES]
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gwtest/test_app.h"
#include "gwtest/test_client.h"
#include "gateway/gateway.h"
#include "messaging/module.h"
#include "messaging/pages.h"
#include "messaging/state.h"

int main(int argc, char** argv) {
  using clock_type = std::chrono::steady_clock;
  const int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  const std::string token(64, 'b');
  shell::ModuleStates modules;
  auto state = std::make_shared<messaging::Messaging>();
  modules.add(state);
  auto t = gwtest::make_test_app(token, {}, std::move(modules));
  messaging::Messaging* m = messaging::find(*t->app);
  {
    auto inbox = m->inbox.lock();
    for (int n = total; n > 0; --n) {  // newest first
      messaging::InboxEntry e;
      e.title = "message";
      e.coord = "3." + std::to_string(n / 65025 + 1) + "." + std::to_string(n / 255 % 255 + 1) + "." +
                std::to_string(n % 255 + 1);
      e.sha256 = std::string(64, 'c');
      e.kind = n % 3 ? "in" : "sent";
      e.from = "alice";
      e.to = "bob";
      e.ts = 1700000000u + static_cast<std::uint64_t>(n);
      e.text = "message number " + std::to_string(n) + " with a few words <and> a sign & more";
      if (n % 10 == 0) e.room = "0badc0de";
      inbox->push_back(std::move(e));
    }
  }
  m->groups.lock()->push_back(messaging::GroupRecord{"0badc0de", "team", {"alice", "bob"}});

  auto routes = std::make_shared<gateway::Routes>();
  messaging::register_page_routes(*routes);
  auto server = gateway::http::Server::listen("127.0.0.1:0");
  if (!server.ok()) return 1;
  auto running = gateway::start(std::move(server.value()), t->app, routes);
  if (!running.ok()) return 1;
  gwtest::host_port = running->port;

  for (const char* path : {"/chat", "/inbox", "/room?id=0badc0de"}) {
    std::vector<double> ms;
    std::size_t bytes = 0;
    for (int i = 0; i < 21; ++i) {
      const auto start = clock_type::now();
      auto a = gwtest::roundtrip(running->port, std::string("GET ") + path + " HTTP/1.1\r\n" + gwtest::host_line() +
                                                    "Cookie: tovu_token=" + token + "\r\nConnection: close\r\n\r\n");
      ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
      if (!a || a->status != 200) {
        std::fprintf(stderr, "%s failed\n", path);
        return 1;
      }
      bytes = a->body.size();
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-20s %d messages: median %.2f ms, best %.2f ms, page %zu bytes (target < 50 ms)\n", path, total,
                ms[ms.size() / 2], ms.front(), bytes);
  }
  running->stop(core::net::Deadline::after(std::chrono::seconds(5)));
  return 0;
}
