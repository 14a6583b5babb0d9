// A relay and two real programs on loopback, as users run them; bob is
// registered at the relay and also listens directly (--ttp).
//
//   BM_ComposeDirect     POST /compose on alice's gateway with bob's pin and
//                        his direct address: the reference route.
//   BM_ComposeViaRelay   the same with the pin and no address: alice asks
//                        the relay for a circuit to bob, bob joins it and
//                        serves the session inside it.
//   BM_ComposeByHandle   no pin and no address: a lookup at the relay, then
//                        the circuit.
// Every POST returns once bob has stored the message and alice her copy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "core/crypto/bytes.h"
#include "core/proc/proc.h"
#include "testsupport/net.h"
#include "transport/relay_client.h"
#include "transport/serve.h"
#include "transport/stream.h"

namespace {

namespace fs = std::filesystem;
namespace cc = core::crypto;
using testsupport::free_port;
using testsupport::read_line;

template <class F>
void until(F f) {
  for (int i = 0; i < 800 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
}

struct Program {
  core::proc::Child child;
  std::string pubkey, token;
  std::uint16_t port = 0;

  Program(const fs::path& dir, std::vector<std::string> extra) {
    std::vector<std::string> argv{TOVU_ZEDAZUR_BIN, "--headless", "--port", "0", "--store", dir.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child = std::move(core::proc::start(argv, core::proc::Pipes{false, true, false}).value());
    std::string url, store, k;
    read_line(child.stdout_fd(), url);
    read_line(child.stdout_fd(), store);
    read_line(child.stdout_fd(), k);
    pubkey = k.substr(8);
    token = url.substr(url.find("?t=") + 3);
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find("127.0.0.1:") + 10)));
  }
};

struct Setup {
  fs::path dir = fs::temp_directory_path() / ("tovu-bench-relayc-" + std::to_string(getpid()));
  std::string relay_at = "127.0.0.1:" + std::to_string(free_port());
  std::string reach = relay_at + "/relay";
  std::string bob_ttp = "127.0.0.1:" + std::to_string(free_port());
  Program* relay;
  Program* alice;
  Program* bob;
  Setup() {
    fs::remove_all(dir);
    fs::create_directories(dir);
    relay = new Program(dir / "relay", {"--relay", relay_at, "--relay-store", (dir / "box").string()});
    until([&] { return transport::presence(reach, "nobody").ok(); });
    alice = new Program(dir / "alice", {"--handle", "alice", "--reach", reach});
    bob = new Program(dir / "bob", {"--handle", "bob", "--reach", reach, "--ttp", bob_ttp});
    until([&] {
      auto p = transport::presence(reach, "bob");
      return p.ok() && *p;
    });
    until([&] { return transport::dial_tcp(bob_ttp, std::chrono::seconds(2)).ok(); });
  }
  ~Setup() {
    delete alice;
    delete bob;
    delete relay;
    fs::remove_all(dir);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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
  return answer.size() > 12 ? std::atoi(answer.c_str() + 9) : -1;
}

void compose(benchmark::State& st, const std::string& fields) {
  Setup& s = setup();
  const std::string body = "to=bob&text=" + pct("hello over a sealed cell") + fields;
  for (auto _ : st) {
    if (post(s.alice->port, s.alice->token, "/compose", body) != 200) st.SkipWithError("compose failed");
  }
  st.counters["msgs/s"] = benchmark::Counter(double(st.iterations()), benchmark::Counter::kIsRate);
}

void BM_ComposeDirect(benchmark::State& st) {
  compose(st, "&peer=" + pct(setup().bob_ttp) + "&pin=" + setup().bob->pubkey);
}
void BM_ComposeViaRelay(benchmark::State& st) { compose(st, "&pin=" + setup().bob->pubkey); }
void BM_ComposeByHandle(benchmark::State& st) { compose(st, ""); }

BENCHMARK(BM_ComposeDirect)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComposeViaRelay)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComposeByHandle)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
