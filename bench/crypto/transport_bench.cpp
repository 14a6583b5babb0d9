// Full handshakes and sealed cells over a real loopback listener.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <thread>

#include "transport/serve.h"

using namespace transport;
namespace cc = core::crypto;

namespace {

// An echo server on its own thread inside the benchmark process. The client key lives here as
// well, so the benchmarks take both the server's identity and their own from one place.
struct LoopbackServer {
  Listener listener;
  ServeConfig cfg;
  std::thread thread;
  Ed25519Key client = *cc::ed25519_from_seed(Bytes(32, 1));
  LoopbackServer() {
    // Port 0 lets the system choose a free port; addr() reads the real one back from the listener.
    listener = listen_tcp("127.0.0.1:0").value();
    cfg.identity = *cc::ed25519_from_seed(Bytes(32, 2));
    // Returning the operation unchanged keeps handler work out of the timing and makes the answer
    // as long as the request.
    cfg.handler = [](const Key32&, const std::string& op) -> core::Result<std::string> {
      return op;
    };
    cfg.log = [](const std::string&) {};
    // Started last, because the loop uses listener and cfg through this: both must be filled in by
    // now, and the object must stay at its address.
    thread = std::thread([this] { accept_loop(listener, {}, cfg); });
  }
  ~LoopbackServer() {
    // The listener must stop before the join, which would otherwise wait on a loop that is still
    // accepting.
    listener.stop();
    thread.join();
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(listener.port()); }
};

// Started on first use and shared by the benchmarks that need a connection, so its start-up isn't
// repeated; it is stopped at program exit.
LoopbackServer& server() {
  static LoopbackServer s;
  return s;
}

}  // namespace

// Connect, handshake, one cell and its answer, end frame: one whole job.
static void BM_HandshakePlusOneCell(benchmark::State& state) {
  auto& s = server();
  const std::string op = "{\"op\":\"ping\"}";
  for (auto _ : state) {
    int fd = *dial_tcp(s.addr(), std::chrono::seconds(5));
    FdReader r(fd);
    FdWriter w(fd);
    auto keys = client_handshake(r, w, s.cfg.identity.public_key, s.client);
    if (!keys) state.SkipWithError(keys.error().c_str());
    // Each connection has fresh keys, so its first cell can use sequence number 1 again.
    auto answer = send_one_op(r, w, *keys, 1, cc::as_bytes(op));
    if (!answer) state.SkipWithError(answer.error().c_str());
    (void)write_exact(w, frame(kKindEnd, 0, {}));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakePlusOneCell)->Unit(benchmark::kMicrosecond);

// The same job without the cell, so the difference from BM_HandshakePlusOneCell is the cost of one
// cell and its answer.
static void BM_HandshakeOnly(benchmark::State& state) {
  auto& s = server();
  for (auto _ : state) {
    int fd = *dial_tcp(s.addr(), std::chrono::seconds(5));
    FdReader r(fd);
    FdWriter w(fd);
    auto keys = client_handshake(r, w, s.cfg.identity.public_key, s.client);
    if (!keys) state.SkipWithError(keys.error().c_str());
    (void)write_exact(w, frame(kKindEnd, 0, {}));
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandshakeOnly)->Unit(benchmark::kMicrosecond);

// Request and answer cells round-trip on one established session.
static void BM_CellRoundTrip(benchmark::State& state) {
  auto& s = server();
  int fd = *dial_tcp(s.addr(), std::chrono::seconds(5));
  FdReader r(fd);
  FdWriter w(fd);
  auto keys = *client_handshake(r, w, s.cfg.identity.public_key, s.client);
  std::string op(200, 'x');
  // The keys last for the whole run here, so the number must move on with every cell instead of
  // restarting at 1.
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto answer = send_one_op(r, w, keys, seq++, cc::as_bytes(op));
    if (!answer) state.SkipWithError(answer.error().c_str());
  }
  (void)write_exact(w, frame(kKindEnd, 0, {}));
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CellRoundTrip)->Unit(benchmark::kMicrosecond);

// Seal and open of one cell, no socket.
static void BM_SealOpen(benchmark::State& state) {
  Secured a, b;
  // One side's seal key has to equal the other side's open key; only this direction is set up, as
  // nothing travels back.
  a.seal_key.fill(1);
  b.open_key.fill(1);
  std::string op(500, 'y');
  std::uint64_t seq = 1;
  for (auto _ : state) {
    auto cell = *a.seal(seq, cc::as_bytes(op));
    // open() takes the header and the sealed bytes apart: the header is rebuilt from the kind and
    // the sequence number, and subspan skips the one at the front of the cell. Both calls need the
    // same seq, so it advances only after the open.
    auto text = b.open(seq, frame(kKindCell, seq, {}), ByteView(cell).subspan(kFrameHeaderLen));
    benchmark::DoNotOptimize(text);
    ++seq;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealOpen);
