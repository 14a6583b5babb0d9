// Store throughput on 100,000 records, LevelDB's benchmark shape: random
// puts (200-byte and 4 KiB values) with writes unsynced and one flush at the
// end, random gets from the read cache and from the image, a full key scan,
// a checkpoint of every record, and recovery (open) replaying 100,000 log
// frames. Each figure is records per second ("records/s").
//
//   build-*/bench/store/bench_store [--benchmark_filter=Put]
//
// The store lives in a fresh directory under TMPDIR (else /tmp), so the
// disk behind it is measured too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>

#include "tovustore/durable.h"

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovustore::Bytes;

namespace {

constexpr int kRecords = 100000;

struct Dir {
  std::string path;
  Dir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/tovustore-bench-XXXXXX";
    path = ::mkdtemp(t.data()) ? t : "";
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string image() const { return path + "/store.img"; }
};

// 100,000 distinct coordinates spread over several planes, in random order.
std::vector<Czyx> shuffled_keys(std::uint64_t seed) {
  std::vector<Czyx> keys;
  keys.reserve(kRecords);
  for (int i = 0; i < kRecords; ++i) keys.push_back(Czyx::from_key(std::uint32_t(i) * 2654435761u));
  std::mt19937_64 rng(seed);
  std::shuffle(keys.begin(), keys.end(), rng);
  return keys;
}

Bytes value_of(std::size_t len, std::uint64_t seed) {
  Bytes v(len);
  std::mt19937_64 rng(seed);
  for (auto& b : v) b = std::uint8_t(rng());
  return v;
}

DurableStore open_or_die(const std::string& p) {
  auto s = DurableStore::open(p);
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.error().display().c_str());
    std::abort();
  }
  return std::move(s.value());
}

void fill(DurableStore& s, const std::vector<Czyx>& keys, std::size_t len) {
  Bytes v = value_of(len, 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    v[0] = std::uint8_t(i);  // distinct values, no allocation per put
    if (!s.put(keys[i], v).ok()) std::abort();
  }
  if (!s.flush().ok()) std::abort();
}

void rate(benchmark::State& state, std::int64_t records) {
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

void BM_PutRandom(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  const auto keys = shuffled_keys(7);
  std::int64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dir d;
    {
      auto s = open_or_die(d.image());
      state.ResumeTiming();
      fill(s, keys, len);
      state.PauseTiming();
    }
    done += kRecords;
    state.ResumeTiming();
  }
  rate(state, done);
  state.SetBytesProcessed(done * std::int64_t(len));
}
BENCHMARK(BM_PutRandom)->Arg(200)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// One store with 100,000 checkpointed 200-byte records, shared by the gets.
struct ImageStore {
  Dir d;
  std::vector<Czyx> keys = shuffled_keys(9);
  DurableStore s = open_or_die(d.image());
  ImageStore() {
    fill(s, keys, 200);
    if (!s.checkpoint().ok()) std::abort();
  }
};
ImageStore& image_store() {
  static ImageStore* st = new ImageStore;
  return *st;
}

void BM_GetCacheHit(benchmark::State& state) {
  auto& is = image_store();
  // 1,000 keys read often enough to hold their place in the cache.
  std::vector<Czyx> hot(is.keys.begin(), is.keys.begin() + 1000);
  for (int r = 0; r < 20; ++r)
    for (Czyx k : hot) benchmark::DoNotOptimize(is.s.get(k));
  std::mt19937_64 rng(3);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(is.s.get(hot[rng() % hot.size()]));
    n += 10000;
  }
  rate(state, n);
}
BENCHMARK(BM_GetCacheHit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetCacheMiss(benchmark::State& state) {
  auto& is = image_store();
  std::mt19937_64 rng(5);
  std::int64_t n = 0;
  auto before = is.s.stats();
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) benchmark::DoNotOptimize(is.s.get(is.keys[rng() % is.keys.size()]));
    n += 10000;
  }
  auto after = is.s.stats();
  state.counters["image reads"] = double(after.disk_reads - before.disk_reads) / double(n);
  rate(state, n);
}
BENCHMARK(BM_GetCacheMiss)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KeyScan(benchmark::State& state) {
  auto& is = image_store();
  std::int64_t n = 0;
  for (auto _ : state) {
    auto keys = is.s.keys();
    benchmark::DoNotOptimize(keys.data());
    n += std::int64_t(keys.size());
  }
  rate(state, n);
}
BENCHMARK(BM_KeyScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Checkpoint(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  const auto keys = shuffled_keys(11);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Dir d;
    {
      auto s = open_or_die(d.image());
      fill(s, keys, len);
      state.ResumeTiming();
      if (!s.checkpoint().ok()) std::abort();
      state.PauseTiming();
    }
    n += kRecords;
    state.ResumeTiming();
  }
  rate(state, n);
}
BENCHMARK(BM_Checkpoint)->Arg(200)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_Recovery(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  Dir d;
  {
    auto s = open_or_die(d.image());
    fill(s, shuffled_keys(13), len);
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    auto s = open_or_die(d.image());
    if (s.frames_replayed() != std::uint64_t(kRecords)) std::abort();
    state.PauseTiming();
    { DurableStore gone = std::move(s); }
    n += kRecords;
    state.ResumeTiming();
  }
  rate(state, n);
}
BENCHMARK(BM_Recovery)->Arg(200)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
