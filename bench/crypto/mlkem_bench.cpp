/*
 * Times ML-KEM-768 key generation, encapsulation and decapsulation, then the Keccak permutation on
 * one state and on four at once. The derand calls take their randomness as arguments, so runs
 * repeat the same inputs, and keys and ciphertexts are made before the timed loops.
 */
#include <benchmark/benchmark.h>

#include "core/crypto/keccak.h"
#include "core/crypto/mlkem.h"

using namespace core::crypto;

static void BM_MlkemKeygen(benchmark::State& state) {
  Key32 d{}, z{};
  for (auto _ : state) {
    // Changes the input each iteration; the byte wraps from 255 to 0, so 256 inputs recur.
    d[0]++;
    auto kp = mlkem768_keygen_derand(d, z);
    benchmark::DoNotOptimize(kp);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlkemKeygen);

static void BM_MlkemEncaps(benchmark::State& state) {
  auto kp = mlkem768_keygen_derand(Key32{}, Key32{});
  Key32 m{};
  for (auto _ : state) {
    m[0]++;
    auto r = mlkem768_encaps_derand(kp.ek, m);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlkemEncaps);

static void BM_MlkemDecaps(benchmark::State& state) {
  auto kp = mlkem768_keygen_derand(Key32{}, Key32{});
  auto enc = *mlkem768_encaps_derand(kp.ek, Key32{});
  for (auto _ : state) {
    auto r = mlkem768_decaps(kp.dk, enc.ct);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MlkemDecaps);

static void BM_KeccakF1600(benchmark::State& state) {
  std::uint64_t s[25] = {};
  for (auto _ : state) {
    // The permutation works in place, so each iteration starts from the previous output.
    keccak_f1600(s);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeccakF1600);

static void BM_KeccakF1600x4(benchmark::State& state) {
  std::uint64_t s[25][4] = {};
  for (auto _ : state) {
    keccak_f1600_x4(s);
    benchmark::DoNotOptimize(s);
  }
  // One call permutes four states, so the item rate compares directly with the single-state
  // benchmark.
  state.SetItemsProcessed(4 * state.iterations());
}
BENCHMARK(BM_KeccakF1600x4);
