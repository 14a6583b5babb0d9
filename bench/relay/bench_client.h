// What the relay benchmarks share: a relay process of their own, and raw
// clients that dial from a chosen 127.0.0.x (the relay's rate limit is
// per address) and speak relay frames.
#pragma once

#include <arpa/inet.h>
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
#include <string>

#include "core/crypto/ed25519.h"
#include "core/net/fd.h"
#include "core/net/socket.h"
#include "transport/relay_frame.h"
#include "transport/statements.h"
#include "transport/ws.h"

namespace relay_bench {

// Gives benchmark programs blocking relay clients whose source address they pick, and ends the
// program with a message as soon as a step fails. A client is made by dialling, upgrading the
// socket to WebSocket, and then optionally registering a handle with two signatures. Frames go
// through the client's reader and writer, which use the descriptor the client owns. The process
// holder stops and reaps a relay child when it goes out of scope.
inline const char* g_name = "relay_bench";

using core::net::Deadline;
using core::net::UniqueFd;
using Clock = std::chrono::steady_clock;
using transport::Bytes;

inline double secs_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

[[noreturn]] inline void die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", g_name, why.c_str());
  std::exit(1);
}

// Port 0 lets the kernel choose; the listener closes on return, which leaves the number for the
// relay to bind.
inline std::uint16_t free_port() {
  auto l = core::net::listen_tcp("127.0.0.1:0");
  if (!l) die(l.error());
  return core::net::local_port(l->get());
}

struct Proc {
  pid_t pid = -1;
  std::uint16_t port = 0;
  ~Proc() {
    // Only a real child id may reach kill: 0 would signal the caller's own process group and -1
    // nearly every process. Code that reaps the child itself must set pid back to -1.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// A connection from 127.0.0.x (x spreads clients over many addresses).
inline UniqueFd dial_from(int x, std::uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr.s_addr = htonl(0x7f000000u | static_cast<std::uint32_t>(x));
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) die("bind: " + std::string(strerror(errno)));
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  dst.sin_addr.s_addr = htonl(0x7f000001u);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0)
    die("connect: " + std::string(strerror(errno)));
  // Without this, small frames could wait for earlier ones to be acknowledged, and that delay
  // would show up in the latencies.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

struct Client {
  UniqueFd fd;
  transport::WsReader reader{-1, false};
  transport::WsWriter writer{-1, true};
};

inline Client upgrade(UniqueFd fd) {
  std::string req =
      "GET /relay HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  // One 20-second deadline covers both sending the request and reading the answer's headers.
  auto d = Deadline::after(std::chrono::seconds(20));
  if (!core::net::write_all(fd.get(), req, d)) die("upgrade write");
  auto head = transport::read_http_headers(fd.get(), d);
  if (!head || head->rfind("HTTP/1.1 101", 0) != 0) die("no upgrade");
  Client c;
  c.reader = transport::WsReader(fd.get(), false);
  c.writer = transport::WsWriter(fd.get(), true);
  c.reader.timeouts.each = std::chrono::seconds(20);
  c.writer.timeouts.each = std::chrono::seconds(20);
  // Moved last, because the reader and writer above take the number from fd.get(), which the
  // moved-from holder no longer gives.
  c.fd = std::move(fd);
  return c;
}

inline Bytes registration(const core::crypto::Ed25519Key& k, const std::string& handle) {
  // The layout is one length byte, the handle, the public key and the signature: "legit1" gives 1
  // + 6 + 32 + 64 = 103 bytes. One length byte limits a handle to 255.
  Bytes p{static_cast<std::uint8_t>(handle.size())};
  p.insert(p.end(), handle.begin(), handle.end());
  p.insert(p.end(), k.public_key.begin(), k.public_key.end());
  auto sig = *core::crypto::ed25519_sign(k, core::crypto::as_bytes(transport::registration_statement(handle, k.public_key)));
  p.insert(p.end(), sig.begin(), sig.end());
  return p;
}

// Consumes exactly one frame, so calls must follow the order in which the relay answers.
inline void expect(Client& c, std::uint8_t kind, const char* what) {
  auto f = transport::read_relay_frame(c.reader);
  if (!f || f->kind != kind) die(std::string(what) + ": " + (f ? "kind " + std::to_string(f->kind) : f.error()));
}

// The whole registration: kind 1, kind 2, the challenge signed, kind 31.
inline void register_proven(Client& c, const core::crypto::Ed25519Key& k, const std::string& handle) {
  if (!transport::write_relay_frame(c.writer, 1, registration(k, handle))) die("register write");
  expect(c, 2, "registration");
  auto challenge = transport::read_relay_frame(c.reader);
  if (!challenge || challenge->kind != 29) die("no registration challenge");
  // The second signature covers the relay's challenge, so it can only be made after frame 29 has
  // been read.
  auto sig = *core::crypto::ed25519_sign(
      k, core::crypto::as_bytes(transport::registration_proof_statement(handle, k.public_key, challenge->payload)));
  if (!transport::write_relay_frame(c.writer, 30, Bytes(sig.begin(), sig.end()))) die("proof write");
  expect(c, 31, "registration proof");
}

// Spreads connections so that no address spends more than ~100 tokens.
struct Sources {
  int next = 0;
  int take() { return 2 + (next++ / 100) % 60000; }
};

inline void raise_fd_limit() {
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // A process may raise its soft limit up to the hard one without extra rights.
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace relay_bench
