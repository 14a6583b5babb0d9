/*
 * Times a sealed store in a temporary directory: puts, reads after a checkpoint, migration of
 * records written beneath the sealing layer, and the listing of a mail plane. Each benchmark
 * builds its own BenchStore, so no records carry over between them, and seat() turns a running
 * counter into the coordinate of a record.
 */
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "atrest/atrest.h"
#include "sorvaline/cli.h"
#include "sorvaline/records.h"

namespace {

using tovucoords::Czyx;

struct BenchStore {
  BenchStore() {
    std::string tmpl = "/tmp/bench-atrest-XXXXXX";
    // An unset or empty TMPDIR leaves the /tmp template in place. mkdtemp then overwrites the X
    // characters in the string itself, which is why tmpl is not const.
    if (const char* t = std::getenv("TMPDIR"); t && *t) tmpl = std::string(t) + "/bench-atrest-XXXXXX";
    dir = ::mkdtemp(tmpl.data());
    auto s = tovustore::durable::DurableStore::open(dir + "/store.img");
    atrest::Key key{};
    key.fill(5);
    store.emplace(std::move(*s), key);
  }
  ~BenchStore() {
    // The store goes first, since members are otherwise destroyed only after this body, when its
    // directory would already be gone.
    store.reset();
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  std::string dir;
  std::optional<atrest::AtRest> store;
};

// Writes i in base 254 with each digit shifted to 1..254, so no digit is 0 or 255; 64516 is 254 *
// 254. For i = 300 the digits are 0, 1 and 46, giving {70, 1, 2, 47}. Seats repeat only after 254
// * 254 * 254 values.
Czyx seat(std::int64_t i) {
  return Czyx{70, static_cast<std::uint8_t>(1 + (i / 64516) % 254),
              static_cast<std::uint8_t>(1 + (i / 254) % 254), static_cast<std::uint8_t>(1 + i % 254)};
}

void BM_SealedPut(benchmark::State& state) {
  BenchStore b;
  const std::string body(static_cast<std::size_t>(state.range(0)), 'm');
  std::int64_t i = 0;
  for (auto _ : state) {
    // After 50000 puts the counter wraps, so a longer run writes to seats that already hold a
    // record.
    auto st = sorvaline::docs::put_page(*b.store, seat(i++ % 50000), "subject", "mail-msg", body);
    if (!st) state.SkipWithError(st.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedPut)->Arg(1024)->Arg(65536);

void BM_SealedGetFromImage(benchmark::State& state) {
  BenchStore b;
  const std::string body(static_cast<std::size_t>(state.range(0)), 'm');
  // Fills the same 4096 seats that the timed loop cycles through, so no read asks for a seat that
  // was never written.
  for (int i = 0; i < 4096; ++i)
    (void)sorvaline::docs::put_page(*b.store, seat(i), "subject", "mail-msg", body);
  (void)b.store->checkpoint();
  std::int64_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(b.store->get_record(seat(i++ % 4096)));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealedGetFromImage)->Arg(1024)->Arg(65536);

void BM_MigratePlainStore(benchmark::State& state) {
  const std::string body(2048, 'p');
  std::optional<BenchStore> b;
  for (auto _ : state) {
    state.PauseTiming();
    // A migrated store can't be migrated again for a fair timing, so each iteration drops the old
    // one and fills a new one while the clock is paused. The records go in through the inner
    // store() and not through AtRest, which leaves migrate() the work to do.
    b.reset();
    b.emplace();
    tovucoords::TovuHeader h;
    h.title = "old";
    for (int i = 0; i < state.range(0); ++i)
      (void)b->store->store().put_record(seat(i), h, atrest::view(body));
    state.ResumeTiming();
    auto n = b->store->migrate(b->dir);
    // A migration can return a value and still carry a deferred reason; that is reported as an
    // error too, so it doesn't pass as a normal timing.
    if (!n) state.SkipWithError(n.error().c_str());
    else if (n->deferred) state.SkipWithError(n->deferred->c_str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MigratePlainStore)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ListMailPlane(benchmark::State& state) {
  // The folder page sits at {70, 0, 0, 1}, which seat() can't produce because its digits start at
  // 1. With 10000 messages the second coordinate stays 1, the index of INBOX.
  BenchStore b;
  (void)sorvaline::docs::put_page(*b.store, Czyx{70, 0, 0, 1}, "mail folders", "mail-folders",
                                  "[{\"index\":1,\"name\":\"INBOX\"},{\"index\":2,\"name\":\"Sent\"}]");
  for (int i = 0; i < state.range(0); ++i)
    (void)sorvaline::docs::put_page(*b.store, seat(i), "s", "mail-msg",
                                    "{\"subject\":\"a subject line of ordinary length\",\"uid\":" +
                                        std::to_string(i) + ",\"text\":\"" + std::string(3000, 't') + "\"}");
  (void)b.store->checkpoint();
  for (auto _ : state) {
    std::ostringstream out;
    sorvaline::list_cmd(*b.store, out);
    benchmark::DoNotOptimize(out.str());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListMailPlane)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
