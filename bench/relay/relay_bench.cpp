// relay_bench [clients] [circuits] [megabytes]
//
// Forks a process that runs the relay role (the same server the program
// starts for `--relay`, without a mailbox), then, from this process:
//  1. registers `clients` handles (default 10000) from many loopback source
//     addresses (the relay's rate limit is per address) and keeps them
//     open; reports the relay's resident memory and threads before and
//     after, and per client (target: 10,000 clients within 1 GiB);
//  2. opens `circuits` circuits one after another (bridge, offer, join,
//     one byte each way) and reports circuits per second;
//  3. sends `megabytes` through one circuit in 16 KiB messages and beside
//     it through a plain TCP copy (read 16 KiB, write it on) on the same
//     machine, and prints both and their ratio (target: within 2x).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/crypto/random.h"
#include "core/net/fd.h"
#include "core/net/socket.h"
#include "bench_client.h"
#include "relay_server/relay.h"
#include "transport/relay_frame.h"
#include "transport/statements.h"
#include "transport/ws.h"

namespace {

using namespace relay_bench;

// The relay's VmRSS (KiB) and thread count.
std::pair<long, long> rss_threads(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long rss = 0, threads = 0;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) threads = std::stol(line.substr(8));
  }
  return {rss, threads};
}


// Plain TCP copy: a -> proxy -> b, 16 KiB at a time.
double plain_copy(std::size_t total) {
  auto l = core::net::listen_tcp("127.0.0.1:0");
  std::uint16_t port = core::net::local_port(l->get());
  auto l2 = core::net::listen_tcp("127.0.0.1:0");
  std::uint16_t port2 = core::net::local_port(l2->get());
  std::thread proxy([&] {
    auto in = core::net::accept_tcp(l->get(), Deadline::after(std::chrono::seconds(10)));
    auto out = core::net::dial_tcp("127.0.0.1:" + std::to_string(port2), Deadline::after(std::chrono::seconds(10)));
    std::vector<char> buf(16384);
    for (;;) {
      ssize_t n = ::read(in->get(), buf.data(), buf.size());
      if (n <= 0) break;
      if (!core::net::write_all(out->get(), std::string_view(buf.data(), n), Deadline::never())) break;
    }
  });
  auto src = core::net::dial_tcp("127.0.0.1:" + std::to_string(port), Deadline::after(std::chrono::seconds(10)));
  auto dst = core::net::accept_tcp(l2->get(), Deadline::after(std::chrono::seconds(10)));
  std::string block(16384, 'x');
  auto t0 = Clock::now();
  std::thread writer([&] {
    for (std::size_t sent = 0; sent < total; sent += block.size()) (void)core::net::write_all(src->get(), block, Deadline::never());
    ::shutdown(src->get(), SHUT_WR);
  });
  std::vector<char> buf(65536);
  std::size_t got = 0;
  while (got < total) {
    ssize_t n = ::read(dst->get(), buf.data(), buf.size());
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  double s = secs_since(t0);
  writer.join();
  proxy.join();
  return got / s;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t clients = argc > 1 ? std::stoul(argv[1]) : 10000;
  std::size_t circuits = argc > 2 ? std::stoul(argv[2]) : 2000;
  std::size_t megabytes = argc > 3 ? std::stoul(argv[3]) : 1024;
  raise_fd_limit();
  ::signal(SIGPIPE, SIG_IGN);

  Proc relay;
  relay.port = free_port();
  std::string listen = "127.0.0.1:" + std::to_string(relay.port);
  relay.pid = ::fork();
  if (relay.pid == 0) {
    transport::RelayServerConfig cfg;
    cfg.listen = listen;
    cfg.log = [](const std::string&) {};
    auto server = transport::RelayServer::start(cfg);
    if (!server) _exit(2);
    for (;;) ::pause();
  }
  // Wait until it answers.
  for (int i = 0;; ++i) {
    auto fd = core::net::dial_tcp(listen, Deadline::after(std::chrono::milliseconds(200)));
    if (fd) break;
    if (i > 200) die("the relay did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  Sources src;

  // 1. Registered clients held.
  auto [rss0, threads0] = rss_threads(relay.pid);
  auto key = *core::crypto::ed25519_generate();
  std::vector<Client> held;
  held.reserve(clients);
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < clients; ++i) {
    Client c = upgrade(dial_from(src.take(), relay.port));
    register_proven(c, key, "h" + std::to_string(i));
    held.push_back(std::move(c));
  }
  double reg_secs = secs_since(t0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto [rss1, threads1] = rss_threads(relay.pid);
  std::printf("registered clients held      %zu (%.0f registrations/s)\n", clients, clients / reg_secs);
  std::printf("relay resident memory        %.1f MiB before, %.1f MiB with them (%ld -> %ld threads)\n", rss0 / 1024.0,
              rss1 / 1024.0, threads0, threads1);
  std::printf("per registered client        %.1f KiB   (target: 10,000 within 1 GiB = 104.9 KiB each)\n",
              clients ? double(rss1 - rss0) / clients : 0.0);
  held.clear();
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // 2. Circuits opened per second.
  Client listener = upgrade(dial_from(src.take(), relay.port));
  register_proven(listener, key, "bob");
  listener.reader.timeouts.each = std::chrono::seconds(20);
  t0 = Clock::now();
  for (std::size_t i = 0; i < circuits; ++i) {
    Client caller = upgrade(dial_from(src.take(), relay.port));
    Bytes bridge{3, 'a', 'm', 'y', 3, 'b', 'o', 'b'};
    (void)transport::write_relay_frame(caller.writer, 4, bridge);
    expect(caller, 5, "circuit ready");
    auto offer = transport::read_relay_frame(listener.reader);
    if (!offer || offer->kind != 3) die("offer");
    Bytes sid(offer->payload.end() - 4, offer->payload.end());
    Client joiner = upgrade(dial_from(src.take(), relay.port));
    (void)transport::write_relay_frame(joiner.writer, 7, sid);
    std::uint8_t b = 1;
    (void)caller.writer.write_all(transport::ByteView(&b, 1));
    if (!transport::read_exact(joiner.reader, 1)) die("circuit byte");
    (void)joiner.writer.write_all(transport::ByteView(&b, 1));
    if (!transport::read_exact(caller.reader, 1)) die("circuit byte back");
  }
  double circ_secs = secs_since(t0);
  std::printf("circuits opened              %.0f per second (%zu, each: bridge, offer, join, a byte each way)\n",
              circuits / circ_secs, circuits);

  // 3. Bytes through one circuit, beside a plain TCP copy.
  std::size_t total = megabytes << 20;
  Client caller = upgrade(dial_from(src.take(), relay.port));
  (void)transport::write_relay_frame(caller.writer, 4, Bytes{3, 'a', 'm', 'y', 3, 'b', 'o', 'b'});
  expect(caller, 5, "circuit ready");
  auto offer = transport::read_relay_frame(listener.reader);
  Bytes sid(offer->payload.end() - 4, offer->payload.end());
  Client joiner = upgrade(dial_from(src.take(), relay.port));
  (void)transport::write_relay_frame(joiner.writer, 7, sid);
  Bytes block(16384, 'x');
  t0 = Clock::now();
  std::thread w([&] {
    for (std::size_t sent = 0; sent < total; sent += block.size()) (void)caller.writer.write_all(block);
  });
  std::vector<std::uint8_t> buf(65536);
  std::size_t got = 0;
  while (got < total) {
    auto n = joiner.reader.read_some(buf);
    if (!n) die("circuit read: " + n.error());
    got += *n;
  }
  double relayed = got / secs_since(t0);
  w.join();
  double plain = plain_copy(total);
  std::printf("one circuit                  %.0f MiB/s\n", relayed / (1 << 20));
  std::printf("plain TCP copy (the limit)   %.0f MiB/s\n", plain / (1 << 20));
  std::printf("plain copy / circuit         %.2fx   (target: within 2x)\n", plain / relayed);
  return 0;
}
