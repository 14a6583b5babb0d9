// One real called program on loopback (synthetic media, auto-answering
// through an agent command), called from this process over the direct
// route as GET /call places a call:
//
//   set-up       from the start of call_direct (connect, handshake,
//                invite) to the first audio frame handed to the caller's
//                media, median of the calls
//   round trip   from a 20 ms frame leaving the caller's media to the
//                callee's answer frame being played, over every frame
//
//   bench_calls [CALLS]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/crypto/ed25519.h"
#include "core/proc/proc.h"
#include "testsupport/net.h"
#include "transport/call.h"
#include "transport/serve.h"
#include "transport/tone.h"

namespace {

namespace fs = std::filesystem;
namespace cc = core::crypto;
using clock_type = std::chrono::steady_clock;

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The caller's media: the tone, with the times the protocol uses it.
class Timed : public transport::CallMedia {
 public:
  transport::Bytes frame(std::uint64_t seq) override {
    if (!first) first = clock_type::now();
    sent = clock_type::now();
    return transport::tone_chunk(seq);
  }
  void play(transport::ByteView) override { trips.push_back(ms_between(sent, clock_type::now())); }
  std::optional<clock_type::time_point> first;
  clock_type::time_point sent;
  std::vector<double> trips;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 10;
  setenv("TOVU_ZEDAZUR_NO_AUDIO", "1", 1);
  const fs::path dir = fs::temp_directory_path() / ("bench-calls-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string ttp = "127.0.0.1:" + std::to_string(testsupport::free_port());
  // An agent command makes the called side take every call at once (with
  // the synthetic media: this caller is on no allow list).
  auto child = core::proc::start({TOVU_ZEDAZUR_BIN, "--headless", "--port", "0", "--store", (dir / "bob").string(),
                                  "--handle", "bob", "--ttp", ttp, "--agent-cmd", "true"},
                                 core::proc::Pipes{false, true, false});
  if (!child) {
    std::fprintf(stderr, "start: %s\n", child.error().c_str());
    return 1;
  }
  std::string url, store, key_line;
  testsupport::read_line(child->stdout_fd(), url);
  testsupport::read_line(child->stdout_fd(), store);
  testsupport::read_line(child->stdout_fd(), key_line);
  auto kb = cc::hex_decode(key_line.substr(8)).value();
  cc::Key32 pin{};
  std::copy(kb.begin(), kb.end(), pin.begin());
  for (int i = 0; i < 400; ++i) {
    auto fd = transport::dial_tcp(ttp, std::chrono::seconds(2));
    if (fd.ok()) {
      close(*fd);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  std::array<std::uint8_t, 32> seed{};
  seed.fill(3);
  const auto me = cc::ed25519_from_seed(seed).value();

  std::vector<double> setups, trips;
  for (int n = 0; n < calls; ++n) {
    Timed media;
    transport::CallArgs args;
    args.from = "alice";
    args.to = "bob";
    args.kind = "voice";
    args.secs = 1;
    args.audio = &media;
    const auto start = clock_type::now();
    auto r = transport::call_direct(ttp, pin, me, args);
    if (!r || !r->accepted || !media.first) {
      std::fprintf(stderr, "call %d: %s\n", n, r ? r->note.c_str() : r.error().c_str());
      return 1;
    }
    setups.push_back(ms_between(start, *media.first));
    trips.insert(trips.end(), media.trips.begin(), media.trips.end());
  }
  std::printf("call set-up (invite to first audio frame), %d calls: median %.2f ms, best %.2f ms, worst %.2f ms\n",
              calls, median(setups), *std::min_element(setups.begin(), setups.end()),
              *std::max_element(setups.begin(), setups.end()));
  std::printf("audio frame round trip, %zu frames: median %.3f ms, p99 %.3f ms (frame period 20 ms)\n", trips.size(),
              median(trips), pct(trips, 0.99));
  child->kill();
  fs::remove_all(dir);
  return 0;
}
