// Messages scored per second (all rules, header verdict and the model) and
// trainings per second (in memory, and as the stored document's encode and
// decode that every stored training adds) on the generated test corpus.
#include <benchmark/benchmark.h>

#include "corpus.h"
#include "sorvaline/spam/model.h"
#include "sorvaline/spam/scan.h"
#include "sorvaline/spam/sender.h"
#include "sorvaline/spam/store.h"

#include <filesystem>
#include <optional>

using namespace sorvaline::spam;

namespace {

const std::vector<corpus::Message>& messages() {
  static const auto all = corpus::read(SPAM_CORPUS);
  return all;
}

Model trained_model() {
  Model m;
  std::vector<TrainItem> items;
  std::uint32_t uid = 0;
  for (const auto& msg : messages())
    items.push_back({training_key(msg.spam, "bench", "INBOX", ++uid), msg.subject + "\n" + msg.text, msg.spam});
  learn_many(m, items);
  return m;
}

void BM_ScoreMessage(benchmark::State& state) {
  const auto& all = messages();
  const Model model = trained_model();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = all[i++ % all.size()];
    benchmark::DoNotOptimize(scan(m.subject, m.from, m.headers, m.text, m.html, m.attachments, m.facts));
    benchmark::DoNotOptimize(header_verdict(m.headers));
    benchmark::DoNotOptimize(classify(model, m.text, m.subject));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ScoreMessage);

void BM_TrainInMemory(benchmark::State& state) {
  const auto& all = messages();
  Model model;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = all[i++ % all.size()];
    learn(model, m.text, m.subject, m.spam);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TrainInMemory);

// One mark-as-spam/good as the store layer does it: decode the document,
// learn, encode it again (the store's own read and write come on top).
void BM_TrainDocument(benchmark::State& state) {
  const auto& all = messages();
  std::string body = *model_to_json(trained_model());
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = all[i++ % all.size()];
    Model model = model_from_json(body);
    learn(model, m.text, m.subject, m.spam);
    body = *model_to_json(model);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["document_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_TrainDocument);

void BM_TrainManyCorpus(benchmark::State& state) {
  const auto& all = messages();
  std::vector<TrainItem> items;
  std::uint32_t uid = 0;
  for (const auto& m : all) items.push_back({training_key(m.spam, "bench", "INBOX", ++uid), m.subject + "\n" + m.text, m.spam});
  for (auto _ : state) {
    Model model;
    benchmark::DoNotOptimize(learn_many(model, items));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items.size()));
}
BENCHMARK(BM_TrainManyCorpus);

// A mark-as-spam/good as the mail client makes it: one read, learn and write
// of the sealed record in a real store (flushed every 64 trainings, as a
// caller's periodic flush would).
void BM_TrainThroughStore(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "spam-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) {
    state.SkipWithError("no temporary directory");
    return;
  }
  {
    auto opened = tovustore::durable::DurableStore::open(dir + "/store.img");
    if (!opened.ok()) {
      state.SkipWithError("store did not open");
      return;
    }
    atrest::Key key{};
    atrest::AtRest store(std::move(opened).value(), key);
    if (!save(store, trained_model()).ok()) state.SkipWithError("save failed");
    const auto& all = messages();
    std::size_t i = 0;
    for (auto _ : state) {
      const auto& m = all[i++ % all.size()];
      if (!train(store, m.text, m.subject, m.spam).ok()) state.SkipWithError("train failed");
      if (i % 64 == 0) (void)store.flush();
    }
    (void)store.flush();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TrainThroughStore);

}  // namespace
