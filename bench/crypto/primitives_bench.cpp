// The primitives one handshake is made of.
#include <benchmark/benchmark.h>

#include "core/crypto/ed25519.h"
#include "core/crypto/hash.h"
#include "core/crypto/random.h"
#include "core/crypto/x25519.h"

using namespace core::crypto;

// The fixed seed and message give the same signature every time, as Ed25519 signing is
// deterministic. It hashes the message twice, so the 2500 bytes are part of the cost.
static void BM_Ed25519Sign(benchmark::State& state) {
  auto k = *ed25519_from_seed(Bytes(32, 3));
  std::string msg(2500, 'a');
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_sign(k, as_bytes(msg)));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Sign);

static void BM_Ed25519Verify(benchmark::State& state) {
  auto k = *ed25519_from_seed(Bytes(32, 3));
  std::string msg(2500, 'a');
  // Signed before the loop with the matching key, so the timed call verifies a valid signature.
  auto sig = *ed25519_sign(k, as_bytes(msg));
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(k.public_key, as_bytes(msg), sig));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519Verify);

// Times the check of the public key alone, with no message or signature involved.
static void BM_Ed25519CheckPoint(benchmark::State& state) {
  auto k = *ed25519_from_seed(Bytes(32, 3));
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_check_point(k.public_key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519CheckPoint);

// The pairs are random for each run, but within a run every iteration derives the same shared
// secret.
static void BM_X25519(benchmark::State& state) {
  auto a = *x25519_generate();
  auto b = *x25519_generate();
  for (auto _ : state) benchmark::DoNotOptimize(x25519(a.secret, b.public_key));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519);

// Derives the public key from a secret, which multiplies the fixed base point, where BM_X25519
// multiplies a peer's point.
static void BM_X25519Public(benchmark::State& state) {
  auto a = *x25519_generate();
  for (auto _ : state) benchmark::DoNotOptimize(x25519_public_from_secret(a.secret));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_X25519Public);

// Each item is one request for 32 bytes, so the rate counts calls and not bytes.
static void BM_Random32(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(random_bytes(32));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Random32);
