// Two real programs on loopback, each with --ttp, as users run them.
//
//   BM_ComposeRoute   POST /compose on alice's gateway: alice seals and
//                     pushes to bob's listener (one handshake per message),
//                     bob stores and answers, alice stores her sent copy.
//   BM_MessagePush    the same delivery without alice's gateway and sent
//                     copy: this process pushes straight to bob.
//   BM_FilePush2MiB   one 2 MiB file pushed to bob (4098 sealed cells).
//   BM_Handshake      a handshake and end frame alone, for the share of
//                     the handshake in a message.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/crypto/ed25519.h"
#include "core/proc/proc.h"
#include "testsupport/net.h"
#include "transport/push.h"
#include "transport/serve.h"

namespace {

namespace fs = std::filesystem;
namespace cc = core::crypto;
using testsupport::free_port;
using testsupport::read_line;

// Measures message and file delivery between two child processes that are started once and shared
// by the benchmarks. Each child prints its address, store and key on stdout; those values are
// parsed into the token, port and key that later requests need. The compose benchmark goes through
// one child's HTTP port, while the others dial the second child's ttp address directly with a key
// generated here. Since the pair lives until exit, whatever one benchmark delivers is still with
// the receiver when the next one runs.
struct Program {
  core::proc::Child child;
  std::string ttp, pubkey, token;
  std::uint16_t port = 0;
  cc::Key32 key{};

  Program(const fs::path& dir, const std::string& handle) {
    // The ttp port is chosen here, not by the child, because the child's three output lines are
    // not read for it and peers must be given it.
    ttp = "127.0.0.1:" + std::to_string(free_port());
    child = std::move(core::proc::start({TOVU_ZEDAZUR_BIN, "--headless", "--port", "0", "--store",
                                         (dir / handle).string(), "--handle", handle, "--ttp", ttp},
                                        core::proc::Pipes{false, true, false})
                          .value());
    // The three lines arrive in a fixed order; the store path is read only to reach the key line
    // after it.
    std::string url, store, k;
    read_line(child.stdout_fd(), url);
    read_line(child.stdout_fd(), store);
    read_line(child.stdout_fd(), k);
    // Drops the eight-character label in front of the hex key.
    pubkey = k.substr(8);
    token = url.substr(url.find("?t=") + 3);
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find("127.0.0.1:") + 10)));
    auto b = cc::hex_decode(pubkey).value();
    std::copy(b.begin(), b.end(), key.begin());
    // The printed lines do not prove that the ttp listener accepts yet, so dial until one
    // connection succeeds; 400 pauses of 25 ms allow about ten seconds when dials fail at once.
    for (int i = 0; i < 400; ++i) {
      auto fd = transport::dial_tcp(ttp, std::chrono::seconds(2));
      if (fd.ok()) {
        close(*fd);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
};

struct Pair {
  fs::path dir = fs::temp_directory_path() / ("tovu-bench-msg-" + std::to_string(getpid()));
  Program* alice;
  Program* bob;
  Pair() {
    // A directory left under the same process id would hand old stores to the new programs.
    fs::remove_all(dir);
    fs::create_directories(dir);
    alice = new Program(dir, "alice");
    bob = new Program(dir, "bob");
  }
  // The directory goes last because both programs keep their stores under it.
  ~Pair() {
    delete alice;
    delete bob;
    fs::remove_all(dir);
  }
};

// Built on first use and kept, because the library may call a benchmark function several times
// while it settles the iteration count; starting programs each time would be slow.
Pair& pair() {
  static Pair p;
  return p;
}

std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be invalid for isalnum and would index
  // outside the hex table. A colon (0x3A) becomes "%3A", a space "%20".
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// One HTTP POST on a fresh connection; the status code.
int post(std::uint16_t port, const std::string& token, const std::string& path, const std::string& body) {
  auto fd = transport::dial_tcp("127.0.0.1:" + std::to_string(port), std::chrono::seconds(30));
  if (!fd.ok()) return -1;
  // Connection: close is what ends the read loop below, which runs until the peer closes and does
  // not look at the answer's length.
  std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nCookie: tovu_token=" + token +
                    "\r\nContent-Type: application/x-www-form-urlencoded\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  transport::FdWriter w(*fd);
  (void)w.write_all(cc::as_bytes(req));
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(*fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<std::size_t>(n));
  close(*fd);
  // "HTTP/1.1 " is nine characters, so the status digits start at offset 9; a shorter answer gives
  // -1, as a failed dial does.
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
}

void BM_ComposeRoute(benchmark::State& st) {
  Pair& p = pair();
  const std::string body =
      "to=bob&peer=" + pct(p.bob->ttp) + "&pin=" + p.bob->pubkey + "&text=" + pct("hello over a sealed cell");
  for (auto _ : st) {
    if (post(p.alice->port, p.alice->token, "/compose", body) != 200) st.SkipWithError("compose failed");
  }
  st.counters["msgs/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_MessagePush(benchmark::State& st) {
  Pair& p = pair();
  // The sender's key is made outside the timed loop, so key generation is not counted.
  auto me = cc::ed25519_generate().value();
  const std::string op = R"({"from":"carol","op":"msg","text":"hello over a sealed cell","to":"bob","ts":1})";
  for (auto _ : st) {
    auto a = transport::push(p.bob->ttp, p.bob->key, me, op);
    if (!a.ok()) st.SkipWithError(a.error().c_str());
  }
  st.counters["msgs/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_FilePush2MiB(benchmark::State& st) {
  Pair& p = pair();
  auto me = cc::ed25519_generate().value();
  cc::Bytes data(2 * 1024 * 1024);
  // The bytes repeat every 256 positions (7, 138, 13, ...), since only the low eight bits are
  // kept.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
  for (auto _ : st) {
    auto a = transport::push_file(p.bob->ttp, p.bob->key, me, "carol", "bob", "big.bin", data);
    // A completed transfer is not enough: the receiver's answer must also say ok, or a refusal
    // would be timed as a delivery.
    if (!a.ok() || a->find("\"ok\":true") == std::string::npos) st.SkipWithError("file refused");
  }
  st.SetBytesProcessed(std::int64_t(st.iterations()) * std::int64_t(data.size()));
}

void BM_Handshake(benchmark::State& st) {
  Pair& p = pair();
  auto me = cc::ed25519_generate().value();
  for (auto _ : st) {
    // Dialling and closing are inside the loop, so the figure includes the TCP connection too.
    auto fd = transport::dial_tcp(p.bob->ttp, std::chrono::seconds(30));
    transport::FdReader r(*fd);
    transport::FdWriter w(*fd);
    auto keys = transport::client_handshake(r, w, p.bob->key, me);
    if (!keys.ok()) st.SkipWithError(keys.error().c_str());
    (void)transport::write_exact(w, transport::frame(transport::kKindEnd, 0, {}));
    close(*fd);
  }
}

// Much of the work happens in the child processes, whose CPU time this process does not see, so
// wall time drives the iteration count and the rates.
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MessagePush)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComposeRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FilePush2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
