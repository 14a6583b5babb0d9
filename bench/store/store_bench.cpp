// Store throughput on 100,000 records beside LevelDB in the same run, with
// the same keys, values and sync policy (writes unsynced, one sync at the
// end): random puts (200-byte and 4 KiB values), random gets, an ordered
// scan of keys and values (fresh, and from the image after a checkpoint /
// a full compaction), reopen after a normal close and after a checkpoint,
// close, checkpoint, and recovery replaying 100,000 log frames. Each run
// carries the one counter "records/s" (so every output format works). Only
// the step named is timed: removing a run's files is not.
//
//   build-rel/bench/store/bench_store [--benchmark_filter=Scan] [--benchmark_format=csv]
//
// Runs named .../leveldb are LevelDB's (built when libleveldb-dev is
// there). The stores live in fresh directories under TMPDIR (else /tmp),
// so the disk behind them is measured too.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tovustore/durable.h"
#include "tovustore/store_files.h"

#ifdef TOVU_BENCH_LEVELDB
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#endif

using namespace tovustore::durable;
using tovucoords::Czyx;
using tovustore::Bytes;
using tovustore::ByteView;

namespace {

constexpr int kRecords = 100000;

struct Dir {
  std::string path;
  Dir() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/tovustore-bench-XXXXXX";
    path = ::mkdtemp(t.data()) ? t : "";
  }
  // Another's directory, left in place.
  explicit Dir(std::string p) : path(std::move(p)), owned(false) {}
  ~Dir() {
    std::error_code ec;
    if (owned) std::filesystem::remove_all(path, ec);
  }
  bool owned = true;
  std::string image() const { return path + "/store.img"; }
};

// `n` (100,000 unless said) distinct coordinates spread over several
// planes, in random order.
std::vector<Czyx> shuffled_keys(std::uint64_t seed, std::size_t n = kRecords) {
  std::vector<Czyx> keys;
  keys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) keys.push_back(Czyx::from_key(std::uint32_t(i) * 2654435761u));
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

void rate(benchmark::State& state, std::int64_t records) {
  state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}

// ---- the two stores behind one shape ----

struct Tovu {
  std::optional<DurableStore> s;
  void open(const Dir& d) {
    auto r = DurableStore::open(d.image());
    if (!r.ok()) {
      std::fprintf(stderr, "open: %s\n", r.error().display().c_str());
      std::abort();
    }
    s.emplace(std::move(r.value()));
  }
  void put(Czyx k, ByteView v) {
    if (!s->put(k, v).ok()) std::abort();
  }
  void sync() {
    if (!s->flush().ok()) std::abort();
  }
  bool get(Czyx k) { return s->get(k).has_value(); }
  std::size_t scan() {
    std::size_t bytes = 0, n = 0;
    auto st = s->scan([&](Czyx, ByteView v) {
      bytes += v.size() + v[0];
      ++n;
      return true;
    });
    if (!st.ok()) std::abort();
    benchmark::DoNotOptimize(bytes);
    return n;
  }
  // Everything into the image: nothing left to replay or merge.
  void settle() {
    if (!s->checkpoint().ok()) std::abort();
  }
  void close() { s.reset(); }
};

#ifdef TOVU_BENCH_LEVELDB
// Keys as 4 big-endian bytes, so LevelDB's order is the store's key order.
struct Level {
  std::unique_ptr<leveldb::DB> db;
  static std::string key_of(Czyx k) {
    std::uint32_t v = k.key();
    char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
  }
  void open(const Dir& d) {
    leveldb::Options o;
    o.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    auto st = leveldb::DB::Open(o, d.path + "/leveldb", &raw);
    if (!st.ok()) {
      std::fprintf(stderr, "leveldb open: %s\n", st.ToString().c_str());
      std::abort();
    }
    db.reset(raw);
  }
  void put(Czyx k, ByteView v) {
    leveldb::WriteOptions w;
    if (!db->Put(w, key_of(k), leveldb::Slice(reinterpret_cast<const char*>(v.data()), v.size())).ok()) std::abort();
  }
  void sync() {
    leveldb::WriteOptions w;
    w.sync = true;
    leveldb::WriteBatch empty;
    if (!db->Write(w, &empty).ok()) std::abort();
  }
  bool get(Czyx k) {
    std::string v;
    return db->Get(leveldb::ReadOptions(), key_of(k), &v).ok();
  }
  // LevelDB's default read checks no block checksum, and its iterator
  // over mapped tables touches a value only where the caller reads it;
  // this store checks every record it hands out.
  leveldb::ReadOptions reads;
  std::size_t scan() {
    std::size_t bytes = 0, n = 0;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(reads));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      auto v = it->value();
      bytes += v.size() + std::uint8_t(v[0]) + it->key().size();
      ++n;
    }
    benchmark::DoNotOptimize(bytes);
    return n;
  }
  void settle() { db->CompactRange(nullptr, nullptr); }
  void close() { db.reset(); }
};

// LevelDB reading as this store does: every block's checksum checked.
struct LevelChecked : Level {
  LevelChecked() { reads.verify_checksums = true; }
};
#endif

template <class E>
void fill(E& e, const std::vector<Czyx>& keys, std::size_t len) {
  Bytes v = value_of(len, 1);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    v[0] = std::uint8_t(i);  // distinct values, no allocation per put
    e.put(keys[i], v);
  }
  e.sync();
}

// ---- workloads ----

template <class E>
void BM_PutRandom(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  const auto keys = shuffled_keys(7);
  std::int64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Dir>();
    {
      E e;
      e.open(*d);
      state.ResumeTiming();
      fill(e, keys, len);
      state.PauseTiming();
    }
    d.reset();  // removing the files is no part of the puts
    done += kRecords;
    state.ResumeTiming();
  }
  rate(state, done);
}

// One store per engine with 100,000 settled 200-byte records, shared by the gets.
template <class E>
struct Settled {
  Dir d;
  std::vector<Czyx> keys = shuffled_keys(9);
  E e;
  Settled() {
    e.open(d);
    fill(e, keys, 200);
    e.settle();
  }
};
template <class E>
Settled<E>& settled() {
  static auto* st = new Settled<E>;
  return *st;
}

template <class E>
void BM_GetRandom(benchmark::State& state) {
  auto& st = settled<E>();
  std::mt19937_64 rng(5);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i)
      if (!st.e.get(st.keys[rng() % st.keys.size()])) std::abort();
    n += 10000;
  }
  rate(state, n);
}

// The same 1,000 keys again and again: the store's read cache.
template <class E>
void BM_GetHot(benchmark::State& state) {
  auto& st = settled<E>();
  std::vector<Czyx> hot(st.keys.begin(), st.keys.begin() + 1000);
  for (int r = 0; r < 20; ++r)
    for (Czyx k : hot) st.e.get(k);
  std::mt19937_64 rng(3);
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i)
      if (!st.e.get(hot[rng() % hot.size()])) std::abort();
    n += 10000;
  }
  rate(state, n);
}

// Ordered scan of keys and values; range(1) = 1 after a checkpoint (LevelDB:
// a full compaction), 0 straight after the puts.
template <class E>
void BM_Scan(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  Dir d;
  E e;
  e.open(d);
  fill(e, shuffled_keys(15), len);
  if (state.range(1)) e.settle();
  std::int64_t n = 0;
  for (auto _ : state) {
    if (e.scan() != std::size_t(kRecords)) std::abort();
    n += kRecords;
  }
  rate(state, n);
}

// Open after a normal close; range(1) = 1 when everything was checkpointed
// (compacted) before the close, so nothing is left to replay.
template <class E>
void BM_Reopen(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  Dir d;
  {
    E e;
    e.open(d);
    fill(e, shuffled_keys(13), len);
    if (state.range(1)) e.settle();
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    E e;
    e.open(d);
    state.PauseTiming();
    e.close();
    n += kRecords;
    state.ResumeTiming();
  }
  rate(state, n);
}

// Open after a normal close, and after the writer was killed (SIGKILL,
// after its last sync), at range(0) records of 200 bytes under random keys:
// the store's files as they were left, LevelDB's likewise. The killed
// store is kept as it was left and laid down again before each open, since
// an open recovers it; only the open is timed. (The store's own writes
// during the fill include what it does to bound a later replay.)
template <class E>
void fill_and_die(const std::string& dir, std::size_t n) {
  const Dir d(dir);
  {
    E e;
    e.open(d);
    fill(e, shuffled_keys(21, n), 200);
    ::kill(::getpid(), SIGKILL);
  }
}

// The killed writer runs as this program again, started afresh (a fork of
// a process that has run LevelDB would inherit its state without its
// background thread), told by the environment what to write.
constexpr char kWriterEnv[] = "TOVU_BENCH_KILLED_WRITER";
const bool writer_started = [] {
  const char* w = std::getenv(kWriterEnv);
  if (!w) return false;
  const std::string writer_arg(w);  // engine:n:dir
  const auto a = writer_arg.find(':'), b = writer_arg.find(':', a + 1);
  const std::string engine = writer_arg.substr(0, a), dir = writer_arg.substr(b + 1);
  const std::size_t n = std::stoul(writer_arg.substr(a + 1, b - a - 1));
#ifdef TOVU_BENCH_LEVELDB
  if (engine == "leveldb") fill_and_die<Level>(dir, n);
#endif
  fill_and_die<Tovu>(dir, n);
  return true;
}();

template <class E>
const char* engine_name();
template <>
const char* engine_name<Tovu>() { return "tovu"; }
#ifdef TOVU_BENCH_LEVELDB
template <>
const char* engine_name<Level>() { return "leveldb"; }
#endif

template <class E>
void write_store(const Dir& d, std::size_t n, bool kill_after) {
  if (!kill_after) {
    E e;
    e.open(d);
    fill(e, shuffled_keys(21, n), 200);
    return;
  }
  const std::string writer_arg = std::string(engine_name<E>()) + ":" + std::to_string(n) + ":" + d.path;
  const pid_t child = ::fork();
  if (child == 0) {
    ::setenv(kWriterEnv, writer_arg.c_str(), 1);
    ::execl("/proc/self/exe", "bench_store", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFSIGNALED(status)) std::abort();
}

// The files as the kill left them: hard links, so each open finds the very
// files (the same inodes) a crash leaves, while the kept ones stay as they
// were (neither store changes a file it finds in place after a crash: the
// store only cuts a torn tail, and the fill left none).
void lay_down(const std::string& from, const std::string& to) {
  std::filesystem::remove_all(to);
  std::filesystem::copy(from, to,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links);
}

template <class E>
void BM_ReopenAt(benchmark::State& state) {
  const std::size_t n = std::size_t(state.range(0));
  const bool killed = state.range(1) != 0;
  Dir d, kept;
  write_store<E>(d, n, killed);
  if (killed) lay_down(d.path, kept.path + "/store");
  std::int64_t done = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (killed) lay_down(kept.path + "/store", d.path);
    state.ResumeTiming();
    E e;
    e.open(d);
    state.PauseTiming();
    e.close();
    done += std::int64_t(n);
    state.ResumeTiming();
  }
  rate(state, done);
}

// The open after a crash (no clean marker): the image walked and checked,
// the log scanned and replayed, as every open did before the side index.
void BM_Recover(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  Dir d;
  {
    Tovu e;
    e.open(d);
    fill(e, shuffled_keys(13), len);
    if (state.range(1)) e.settle();
  }
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(clean_marker(d.image()));
    state.ResumeTiming();
    Tovu e;
    e.open(d);
    state.PauseTiming();
    if (e.s->from_side_index()) std::abort();
    e.close();
    n += kRecords;
    state.ResumeTiming();
  }
  rate(state, n);
}

// The close of a store holding 100,000 records just written.
template <class E>
void BM_Close(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  const auto keys = shuffled_keys(17);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Dir>();
    auto e = std::make_unique<E>();
    e->open(*d);
    fill(*e, keys, len);
    state.ResumeTiming();
    e->close();
    state.PauseTiming();
    e.reset();
    d.reset();  // removing the files is no part of the close
    n += kRecords;
    state.ResumeTiming();
  }
  rate(state, n);
}

void BM_Checkpoint(benchmark::State& state) {
  const std::size_t len = std::size_t(state.range(0));
  const auto keys = shuffled_keys(11);
  std::int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto d = std::make_unique<Dir>();
    {
      Tovu e;
      e.open(*d);
      fill(e, keys, len);
      state.ResumeTiming();
      e.settle();
      state.PauseTiming();
    }
    d.reset();  // removing the files is no part of the checkpoint
    n += kRecords;
    state.ResumeTiming();
  }
  rate(state, n);
}

#define BOTH(bm, ...)                                                                         \
  BENCHMARK_TEMPLATE(bm, Tovu)->Name(#bm "/tovu")->Unit(benchmark::kMillisecond)->UseRealTime() \
      __VA_ARGS__;                                                                            \
  LEVEL(BENCHMARK_TEMPLATE(bm, Level)->Name(#bm "/leveldb")->Unit(benchmark::kMillisecond)->UseRealTime() \
            __VA_ARGS__;)

#ifdef TOVU_BENCH_LEVELDB
#define LEVEL(x) x
#else
#define LEVEL(x)
#endif

BOTH(BM_PutRandom, ->Arg(200)->Arg(4096)->Iterations(3))
BOTH(BM_GetRandom, )
BOTH(BM_GetHot, )
BOTH(BM_Scan, ->Args({200, 0})->Args({4096, 0})->Args({200, 1})->Args({4096, 1}))
LEVEL(BENCHMARK_TEMPLATE(BM_Scan, LevelChecked)->Name("BM_Scan/leveldb_checked")->Unit(benchmark::kMillisecond)
          ->UseRealTime()->Args({200, 0})->Args({4096, 0})->Args({200, 1})->Args({4096, 1});)
BOTH(BM_Reopen, ->Args({200, 0})->Args({4096, 0})->Args({4096, 1})->Iterations(5))
BOTH(BM_Close, ->Arg(4096)->Iterations(3))
// range(0) records; range(1) = 1: after SIGKILL, 0: after a normal close.
BOTH(BM_ReopenAt, ->Args({10000, 0})->Args({10000, 1})->Args({100000, 0})->Args({100000, 1})->Args({1000000, 0})
                      ->Args({1000000, 1})->Iterations(3))
BENCHMARK(BM_Recover)->Args({200, 0})->Args({4096, 0})->Args({4096, 1})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Checkpoint)->Arg(200)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
