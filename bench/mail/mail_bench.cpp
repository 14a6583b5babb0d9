// Import and counts of the mail client.
//
// Import: a 10,000-message mbox (the translator's fixture messages, cycled)
// goes through mail::import_messages into a fresh sealed store, the path
// POST /mail/import takes; BM_TranslateSameMessages translates the very
// same messages alone, the limit the import is held against (target:
// within 2x).
//
// Counts: the GET /mail/counts answer of a store holding 100,000 messages
// in 10 folders, cold (every message read once, as after another program
// wrote the store), as the polled route answers it
// while the store is unchanged, and right after a write (target: under
// 20 ms).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mail/import.h"
#include "mail/messages.h"
#include "mail/records.h"
#include "sorvaline/records.h"
#include "sorvaline/translator/translate.h"

namespace {

std::vector<std::string> corpus() {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(TRANSLATOR_CORPUS))
    if (e.path().extension() == ".eml") paths.push_back(e.path());
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> out;
  for (const auto& p : paths) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string m = ss.str();
    // The mbox separator rule would split a message with body lines that
    // begin "From "; the yardstick must see the same messages.
    if (m.find("\nFrom ") == std::string::npos && m.rfind("From ", 0) != 0) out.push_back(std::move(m));
  }
  return out;
}

const std::vector<std::string>& messages10k() {
  static const std::vector<std::string> all = [] {
    auto c = corpus();
    std::vector<std::string> out;
    for (std::size_t i = 0; out.size() < 10000; ++i) out.push_back(c[i % c.size()]);
    return out;
  }();
  return all;
}

const std::string& mbox10k() {
  static const std::string m = [] {
    std::string s;
    for (const auto& msg : messages10k()) {
      s += "From bench@example.org Tue Dec 15 10:00:00 2026\n";
      s += msg;
      if (!msg.empty() && msg.back() != '\n') s += '\n';
    }
    return s;
  }();
  return m;
}

struct TempStore {
  std::string dir;
  std::optional<atrest::AtRest> store;
  TempStore() {
    const char* base = std::getenv("TMPDIR");
    std::string t = std::string(base && *base ? base : "/tmp") + "/mail-bench-XXXXXX";
    dir = ::mkdtemp(t.data());
    auto s = tovustore::durable::DurableStore::open(dir + "/store.img");
    if (!s.ok()) std::abort();
    atrest::Key key{};
    key.fill(0x5A);
    store.emplace(std::move(*s), key);
  }
  ~TempStore() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_TranslateSameMessages(benchmark::State& state) {
  const auto& msgs = messages10k();
  for (auto _ : state) {
    for (const auto& m : msgs) {
      auto t = sorvaline::translator::translate(m);
      benchmark::DoNotOptimize(t);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * msgs.size()));
}
BENCHMARK(BM_TranslateSameMessages)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Import10kMbox(benchmark::State& state) {
  const std::string& mbox = mbox10k();
  std::uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempStore t;
      state.ResumeTiming();
      auto r = mail::import_messages(*t.store, mbox, {});
      if (!r.ok()) state.SkipWithError(r.error().c_str());
      else written = r->written;
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(written);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_Import10kMbox)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the import's time goes: the stored record of each message
// (translation and its JSON), then the sealed store writes alone.
void BM_ImportRecordsOnly(benchmark::State& state) {
  const auto& msgs = messages10k();
  for (auto _ : state)
    for (std::size_t i = 0; i < msgs.size(); ++i) benchmark::DoNotOptimize(mail::imported_record(msgs[i], i + 1));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * msgs.size()));
}
BENCHMARK(BM_ImportRecordsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImportWritesOnly(benchmark::State& state) {
  const auto& msgs = messages10k();
  std::vector<std::pair<std::string, std::string>> recs;
  for (std::size_t i = 0; i < msgs.size(); ++i) recs.push_back(mail::imported_record(msgs[i], i + 1));
  for (auto _ : state) {
    state.PauseTiming();
    {
      TempStore t;
      state.ResumeTiming();
      for (std::uint32_t n = 0; n < recs.size(); ++n) {
        tovucoords::Czyx at{70, 1, static_cast<std::uint8_t>(n / 254 + 1), static_cast<std::uint8_t>(n % 254 + 1)};
        if (!sorvaline::docs::put_page(*t.store, at, recs[n].second, "mail-msg", recs[n].first).ok()) std::abort();
      }
      if (!t.store->flush().ok()) std::abort();
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * recs.size()));
}
BENCHMARK(BM_ImportWritesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// 100,000 stored messages in planes 1..10, a third of them read.
TempStore& store100k() {
  static TempStore* t = [] {
    auto* s = new TempStore;
    mail::json rows = mail::json::array();
    for (int z = 1; z <= 10; ++z) rows.push_back({{"attrs", {"Local"}}, {"index", z}, {"name", "F" + std::to_string(z)}});
    if (!sorvaline::docs::put_page(*s->store, mail::kFolderDoc.at, "mail folders", "mail-folders", rows.dump()).ok())
      std::abort();
    const auto& msgs = messages10k();
    for (std::uint32_t n = 0; n < 100000; ++n) {
      auto [body, title] = mail::imported_record(msgs[n % 37], n + 1);
      if (n % 3) {
        auto j = mail::json::parse(body);
        j["flags"] = mail::json::array();
        body = mail::compact(j);
      }
      std::uint8_t z = static_cast<std::uint8_t>(n % 10 + 1);
      std::uint32_t seat = n / 10;
      tovucoords::Czyx at{70, z, static_cast<std::uint8_t>(seat / 254 + 1), static_cast<std::uint8_t>(seat % 254 + 1)};
      if (!sorvaline::docs::put_page(*s->store, at, title, "mail-msg", body).ok()) std::abort();
    }
    if (!s->store->flush().ok() || !s->store->checkpoint().ok()) std::abort();
    return s;
  }();
  return *t;
}

// The first answer after another program wrote the store (the saved
// counts no longer fit): a fresh index reads every message once.
void BM_Counts100kCold(benchmark::State& state) {
  auto& s = store100k();
  for (auto _ : state) {
    mail::CountsIndex index;
    auto text = mail::counts_json_from(*s.store, index.counts(*s.store));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Counts100kCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Counts100kPolled(benchmark::State& state) {
  auto& s = store100k();
  mail::CountsIndex index;
  benchmark::DoNotOptimize(index.counts(*s.store));
  for (auto _ : state) {
    auto text = mail::counts_json_from(*s.store, index.counts(*s.store));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Counts100kPolled)->Unit(benchmark::kMillisecond)->UseRealTime();

// The answer right after a write (a message marked read or unread, as the
// reader and the flag action do): the index catches up from the store's
// write journal instead of reading every message again.
void BM_Counts100kAfterWrite(benchmark::State& state) {
  auto& s = store100k();
  mail::CountsIndex index;
  benchmark::DoNotOptimize(index.counts(*s.store));
  tovucoords::Czyx at{70, 3, 1, 1};
  auto rec = s.store->read_record(at);
  if (!rec) std::abort();
  auto body = mail::json::parse(rec->body.begin(), rec->body.end());
  bool seen = false;
  for (auto _ : state) {
    state.PauseTiming();
    seen = !seen;
    body["flags"] = seen ? mail::json::array({"\\Seen"}) : mail::json::array();
    if (!sorvaline::docs::put_page(*s.store, at, "m", "mail-msg", mail::compact(body)).ok()) std::abort();
    state.ResumeTiming();
    auto text = mail::counts_json_from(*s.store, index.counts(*s.store));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_Counts100kAfterWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
