// relay_mailbox_bench [flood-seconds] [deposits written at once per address]
//
//  1. The mailbox alone, in this process: the time of one deposit and of
//     one hand-over (pending_for of a recipient holding 40 envelopes) with
//     100, 1,000 and 10,000 envelopes of 1 KiB held by others, laid down
//     and synced to the disk before the mailbox opens (as a relay that ran
//     before leaves them); deposits made in turns, one into each size
//     after another, three rounds; a deposit is the median of 100 in a
//     round (each waits for two syncs of a disk the machine shares, so a
//     mean follows whoever else syncs), beside its CPU time; the ratio per
//     deposit against 100 held in each round and over the rounds (target:
//     at most 1.5 at 10,000).
//  2. The relay role with a mailbox, in a process of its own: a deposit of
//     40 KB, a registration and a lookup from one client (127.0.0.200-249,
//     so its own rate limit does not space its rounds), one after another,
//     first alone and then while 32 other addresses flood it with 40 KB
//     deposits (4 connections each at a time); p50 and p99 of each
//     (target: under 1 s under the flood).
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <time.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bench_client.h"
#include "core/crypto/bytes.h"
#include "core/crypto/random.h"
#include "mailbox/envelope.h"
#include "mailbox/mailbox.h"
#include "relay_server/relay.h"

namespace {

using namespace relay_bench;
namespace fs = std::filesystem;

std::string temp_dir(const char* tag) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp");
  return tmpl;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * v.size()))];
}

// `held` envelopes of 1 KiB, 40 to a recipient, written as files (as a
// relay that ran before would have left them), then the mailbox opened.
mailbox::Mailbox filled(const std::string& dir, int held) {
  const std::string env = core::crypto::base64_encode(transport::Bytes(1024, 7));
  const std::uint64_t now = mailbox::now_secs();
  for (int i = 0; i < held; ++i) {
    std::string to = "r" + std::to_string(i / 40);
    mailbox::StoredEnvelope e{"s", to, now, now + 604800, env};
    std::ofstream(dir + "/" + mailbox::envelope_id(now + i, to) + ".json") << mailbox::to_json(e);
  }
  // Unsynced, the files would be written out by the first deposit's sync
  // (the file system's journal commits them with it), which then measures
  // the fill, not the deposit.
  ::sync();
  auto m = mailbox::Mailbox::open(dir);
  if (!m) die(m.error());
  return std::move(*m);
}

double thread_cpu_secs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Costs {
  double deposit = 0, deposit_cpu = 0, hand_over = 0;  // seconds each
};

// One round: a mailbox of each size, filled, then deposits made in turns,
// one into each mailbox after another, so that every size meets the disk
// as the others do (each deposit waits for two syncs of a disk the machine
// shares, and a run of them follows whoever else syncs). A deposit is the
// median of kDeposits; its CPU time is the mean.
std::vector<Costs> measure_round(const std::vector<int>& sizes) {
  constexpr int kDeposits = 100, kHandOvers = 200;
  std::vector<std::string> dirs;
  std::vector<mailbox::Mailbox> boxes;
  for (int held : sizes) {
    dirs.push_back(temp_dir("mailbox-bench"));
    boxes.push_back(filled(dirs.back(), held));
  }
  transport::Bytes env(1024, 9);
  std::vector<std::vector<double>> each(sizes.size());
  std::vector<double> cpu(sizes.size(), 0);
  for (int i = 0; i < kDeposits; ++i)
    for (std::size_t b = 0; b < boxes.size(); ++b) {
      const double c0 = thread_cpu_secs();
      auto t = Clock::now();
      if (!boxes[b].store("s", "new" + std::to_string(i), env, 0)) die("deposit refused");
      each[b].push_back(secs_since(t));
      cpu[b] += thread_cpu_secs() - c0;
    }
  std::vector<Costs> out(sizes.size());
  for (std::size_t b = 0; b < boxes.size(); ++b) {
    out[b].deposit = median(each[b]);
    out[b].deposit_cpu = cpu[b] / kDeposits;
    auto t0 = Clock::now();
    std::size_t got = 0;
    for (int i = 0; i < kHandOvers; ++i) got += boxes[b].pending_for("r0").size();
    out[b].hand_over = secs_since(t0) / kHandOvers;
    if (got != std::size_t(kHandOvers) * std::min(40, sizes[b])) die("hand-over lost envelopes");
  }
  for (const auto& dir : dirs) fs::remove_all(dir);
  return out;
}

void mailbox_alone() {
  const std::vector<int> sizes{100, 1000, 10000};
  std::vector<std::vector<double>> dep(sizes.size()), cpu(sizes.size()), hand(sizes.size());
  for (int round = 0; round < 3; ++round) {
    auto costs = measure_round(sizes);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      dep[i].push_back(costs[i].deposit);
      cpu[i].push_back(costs[i].deposit_cpu);
      hand[i].push_back(costs[i].hand_over);
    }
  }
  std::printf("mailbox alone (1 KiB envelopes, deposits in turns across the sizes, 3 rounds)\n");
  for (int round = 0; round < 3; ++round) {
    std::printf("  round %d: deposit at 10,000 held / at 100: %.3f / %.3f ms (%.2fx)\n", round + 1,
                dep.back()[round] * 1e3, dep[0][round] * 1e3, dep.back()[round] / dep[0][round]);
  }
  const double d0 = median(dep[0]), c0 = median(cpu[0]), h0 = median(hand[0]);
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    double d = median(dep[i]), c = median(cpu[i]), h = median(hand[i]);
    std::printf("  %6d held: deposit %7.3f ms (%.2fx of 100 held), its CPU %6.1f us (%.2fx), hand-over of 40 %7.3f ms (%.2fx)\n",
                sizes[i], d * 1e3, d / d0, c * 1e6, c / c0, h * 1e3, h / h0);
  }
  std::printf("  medians of the rounds; target: per-deposit ratio at 10,000 held at most 1.5x in each round\n");
}

// --- the relay under a flood ---

std::string deposit_payload(const std::string& from, const std::string& to, std::size_t bytes) {
  static const std::string env40k = core::crypto::base64_encode(transport::Bytes(40000, 5));
  nlohmann::json j;
  j["env"] = bytes == 40000 ? env40k : core::crypto::base64_encode(transport::Bytes(bytes, 5));
  j["from"] = from;
  j["to"] = to;
  j["ttl"] = 0;
  return j.dump();
}

// One request on a fresh connection: its answer kind, or -1.
int ask(int source, std::uint16_t port, std::uint8_t kind, const std::string& payload) {
  Client c = upgrade(dial_from(source, port));
  if (!transport::write_relay_frame(c.writer, kind, core::crypto::as_bytes(payload))) return -1;
  auto f = transport::read_relay_frame(c.reader);
  return f ? f->kind : -1;
}

struct Latencies {
  std::vector<double> deposit, registration, lookup;
};

// The legitimate client: one deposit, one registration, one lookup, one
// after another, until `until`.
Latencies legitimate(std::uint16_t port, Clock::time_point until, int& round) {
  Latencies l;
  auto key = *core::crypto::ed25519_generate();
  while (Clock::now() < until) {
    ++round;
    // One client that moves between 50 addresses, so its own rate limit
    // does not space its rounds.
    const int source = 200 + round % 50;
    auto t0 = Clock::now();
    if (ask(source, port, 9, deposit_payload("amy", "legit" + std::to_string(round), 40000)) != 10)
      die("the legitimate deposit was refused");
    l.deposit.push_back(secs_since(t0));
    t0 = Clock::now();
    {
      Client c = upgrade(dial_from(source, port));
      register_proven(c, key, "legit" + std::to_string(round));
    }
    l.registration.push_back(secs_since(t0));
    t0 = Clock::now();
    if (ask(source, port, 16, R"({"handle":"nobody"})") != 18) die("the lookup was not answered");
    l.lookup.push_back(secs_since(t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return l;
}

void report(const char* what, const Latencies& l) {
  std::printf("  %-10s deposit p50 %7.1f ms p99 %7.1f ms | registration p50 %7.1f p99 %7.1f | lookup p50 %7.1f p99 %7.1f  (%zu rounds)\n",
              what, pct(l.deposit, 0.5) * 1e3, pct(l.deposit, 0.99) * 1e3, pct(l.registration, 0.5) * 1e3,
              pct(l.registration, 0.99) * 1e3, pct(l.lookup, 0.5) * 1e3, pct(l.lookup, 0.99) * 1e3, l.deposit.size());
}

void flood(int seconds, int per_address) {
  const std::string dir = temp_dir("relay-flood");
  Proc relay;
  relay.port = free_port();
  const std::string listen = "127.0.0.1:" + std::to_string(relay.port);
  relay.pid = ::fork();
  if (relay.pid == 0) {
    auto box = mailbox::Mailbox::open(dir);
    if (!box) _exit(2);
    transport::RelayServerConfig cfg;
    cfg.listen = listen;
    cfg.mailbox = std::make_shared<const mailbox::Mailbox>(std::move(*box));
    cfg.log = [](const std::string&) {};
    if (per_address > 0) cfg.limits.deposits_per_address = per_address;
    auto server = transport::RelayServer::start(cfg);
    if (!server) _exit(2);
    for (;;) ::pause();
  }
  for (int i = 0;; ++i) {
    if (core::net::dial_tcp(listen, Deadline::after(std::chrono::milliseconds(200)))) break;
    if (i > 200) die("the relay did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  int round = 0;
  std::printf("relay with a mailbox: one address's 40 KB deposit, registration and lookup\n");
  report("alone", legitimate(relay.port, Clock::now() + std::chrono::seconds(seconds), round));

  std::atomic<bool> stop{false};
  std::atomic<long> stored{0}, limited{0}, refused{0};
  std::vector<std::thread> flooders;
  for (int s = 0; s < 32; ++s) {
    for (int k = 0; k < 4; ++k) {
      flooders.emplace_back([&, s, k] {
        for (int i = 0; !stop; ++i) {
          int kind = ask(10 + s, relay.port, 9,
                         deposit_payload("flood", "f" + std::to_string(s) + "-" + std::to_string(k) + "-" +
                                                      std::to_string(i), 40000));
          if (kind == 10) {
            ++stored;
          } else if (kind == 25) {
            ++limited;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // spares loopback ports, not the relay
          } else {
            ++refused;
          }
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long before = stored;
  auto t0 = Clock::now();
  Latencies under = legitimate(relay.port, Clock::now() + std::chrono::seconds(seconds), round);
  double flood_secs = secs_since(t0);
  long during = stored - before;
  stop = true;
  for (auto& t : flooders) t.join();
  report("flooded", under);
  std::printf("  the flood: 32 addresses x 4 connections; %ld deposits stored while measured (%.0f/s), %ld "
              "rate-limited answers, %ld others (target: each under 1 s)\n",
              during, during / flood_secs, limited.load(), refused.load());
  ::kill(relay.pid, SIGTERM);
  ::waitpid(relay.pid, nullptr, 0);
  relay.pid = -1;
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  g_name = "relay_mailbox_bench";
  int seconds = argc > 1 ? std::stoi(argv[1]) : 20;
  int per_address = argc > 2 ? std::stoi(argv[2]) : 0;  // 0: the relay's own limit
  raise_fd_limit();
  ::signal(SIGPIPE, SIG_IGN);
  if (argc <= 2) mailbox_alone();
  flood(seconds, per_address);
  return 0;
}
