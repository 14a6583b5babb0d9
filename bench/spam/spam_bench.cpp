// Messages scored per second (all rules, header verdict and the model) and
// trainings per second (in memory, and as the stored document's encode and
// decode that every stored training adds) on the generated test corpus.
#include <benchmark/benchmark.h>

#include "corpus.h"
#include "sorvaline/spam/model.h"
#include "sorvaline/spam/scan.h"
#include "sorvaline/spam/sender.h"
#include "sorvaline/spam/store.h"

#include <algorithm>
#include <filesystem>
#include <iterator>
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

// Messages shaped like those of the sync benchmark (bench/sync): lines of
// twelve common words, half of them also as HTML with one link.
struct SyncMessage {
  std::string subject, text, html;
};

const std::vector<SyncMessage>& sync_messages() {
  static const std::vector<SyncMessage> all = [] {
    const char* words[] = {"invoice", "meeting", "report", "garden",  "holiday", "budget", "python", "release", "coffee",
                           "train",   "ticket",  "photo",  "family",  "weekend", "update", "server", "backup",  "concert"};
    std::uint32_t seed = 7;
    auto next = [&](std::uint32_t n) { return (seed = seed * 1103515245 + 12345) / 65536 % n; };
    std::vector<SyncMessage> out;
    for (int i = 0; i < 200; ++i) {
      SyncMessage m;
      for (std::uint32_t w = 0, n = 2 + next(6); w < n; ++w) m.subject += std::string(words[next(18)]) + " ";
      m.subject += "#" + std::to_string(i);
      std::string html = "<html><body><p>";
      for (std::uint32_t l = 0, n = 3 + next(398); l < n; ++l) {
        std::string line;
        for (int w = 0; w < 12; ++w) line += std::string(w ? " " : "") + words[next(18)];
        m.text += line + "\n";
        html += line + "</p><p>";
      }
      if (i % 2) m.html = html + "</p><a href='https://example.org/x'>link</a></body></html>";
      out.push_back(std::move(m));
    }
    return out;
  }();
  return all;
}

// The rules over one such message, as the sync runs them on every message.
void BM_ScanSyncMessage(benchmark::State& state) {
  const auto& all = sync_messages();
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = all[i++ % all.size()];
    benchmark::DoNotOptimize(scan(m.subject, "Sender <s@example.org>", {}, m.text, m.html, {}, {}));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_ScanSyncMessage);

// What the sync's training costs per message: its tokens, made by a prepare
// worker, then counted into the run's sums.
void BM_TrainSumsSyncMessage(benchmark::State& state) {
  const auto& all = sync_messages();
  TrainSums sums;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = all[i++ % all.size()];
    count_tokens(sums, tokenize_training(m.subject, m.text), i % 3 == 0);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_TrainSumsSyncMessage);

// Mail with a vocabulary as people write it, unlike the sync benchmark's
// eighteen words: tens of thousands of words drawn by Zipf's law (a few very
// common, most rare), capitals at sentence starts, words with letters beyond
// ASCII, numbers, and ids and links whose runs pass the 25-byte cut. A run's
// sums then hold tens of thousands of distinct tokens.
const std::vector<SyncMessage>& varied_messages() {
  static const std::vector<SyncMessage> all = [] {
    std::uint64_t seed = 20261217;
    auto next = [&](std::uint64_t n) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return (seed >> 33) % n;
    };
    const char* onsets[] = {"b", "br", "c", "ch", "d", "f", "g", "gr", "h", "k", "l", "m", "n", "p",
                            "pr", "r", "s", "sch", "st", "t", "tr", "v", "w", "z", "", ""};
    const char* vowels[] = {"a", "e", "i", "o", "u", "ei", "au", "\u00e4", "\u00f6", "\u00fc", "\u00e9", "ie", "a", "e"};
    const char* codas[] = {"", "", "", "n", "r", "s", "t", "ng", "ck", "ll", "nd", "\u00df", "m", "x"};
    std::vector<std::string> vocab;
    for (int w = 0; w < 40000; ++w) {
      std::string word;
      // Mostly one to three syllables; letters beyond ASCII in some.
      for (std::uint64_t k = 0, n = 1 + next(3) + (next(4) == 0); k < n; ++k) {
        word += onsets[next(std::size(onsets))];
        word += vowels[next(w % 5 == 0 ? std::size(vowels) : 7)];
        word += codas[next(w % 5 == 0 ? std::size(codas) : 11)];
      }
      vocab.push_back(std::move(word));
    }
    // Zipf (Mandelbrot) weights over the ranks: the cumulative table drawn
    // from by bisection.
    std::vector<double> cdf(vocab.size());
    double total = 0;
    for (std::size_t r = 0; r < vocab.size(); ++r) cdf[r] = total += 1.0 / (static_cast<double>(r) + 2.7);
    auto draw = [&]() -> const std::string& {
      const double x = static_cast<double>(next(1u << 30)) / static_cast<double>(1u << 30) * total;
      return vocab[static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), x) - cdf.begin())];
    };
    auto hex = [&](std::size_t n) {
      std::string h;
      for (std::size_t k = 0; k < n; ++k) h += "0123456789abcdef"[next(16)];
      return h;
    };
    std::vector<SyncMessage> out;
    for (int i = 0; i < 2000; ++i) {
      SyncMessage m;
      for (std::uint64_t w = 0, n = 2 + next(7); w < n; ++w) m.subject += (w ? " " : "Re: ") + draw();
      for (std::uint64_t w = 0, n = 20 + next(next(8) == 0 ? 3000 : 400); w < n; ++w) {
        const auto pick = next(100);
        std::string word = draw();
        if (w % 14 == 0 && !word.empty() && word[0] >= 'a' && word[0] <= 'z') word[0] = static_cast<char>(word[0] - 32);
        if (pick < 3)
          word = std::to_string(next(100000));
        else if (pick == 3)
          word = "https://example" + std::to_string(next(50)) + ".org/" + hex(32) + "?id=" + std::to_string(next(1u << 20));
        m.text += word;
        m.text += w % 14 == 13 ? ".\n" : (pick < 10 ? ", " : " ");
      }
      out.push_back(std::move(m));
    }
    return out;
  }();
  return all;
}

// One run's training: every message's tokens counted into fresh sums, then
// merged into an empty model, over both vocabularies.
void train_run(benchmark::State& state, const std::vector<SyncMessage>& all) {
  std::size_t distinct = 0;
  for (auto _ : state) {
    TrainSums sums;
    for (std::size_t i = 0; i < all.size(); ++i)
      count_tokens(sums, tokenize_training(all[i].subject, all[i].text), i % 3 == 0);
    Model model;
    for (std::size_t i = 0; i < all.size(); ++i) sums.keys.emplace_back("k" + std::to_string(i), i % 3 == 0);
    benchmark::DoNotOptimize(learn_summed(model, sums));
    distinct = model.tokens.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * all.size()));
  state.counters["distinct_tokens"] = static_cast<double>(distinct);
}
void BM_TrainRunSyncWords(benchmark::State& state) { train_run(state, sync_messages()); }
BENCHMARK(BM_TrainRunSyncWords);
void BM_TrainRunVariedWords(benchmark::State& state) { train_run(state, varied_messages()); }
BENCHMARK(BM_TrainRunVariedWords);

// The first half of that per message, made on the prepare workers: the
// tokens alone.
void tokens_only(benchmark::State& state, const std::vector<SyncMessage>& all) {
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& m = all[i++ % all.size()];
    benchmark::DoNotOptimize(tokenize_training(m.subject, m.text));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
void BM_TrainingTokensSyncWords(benchmark::State& state) { tokens_only(state, sync_messages()); }
BENCHMARK(BM_TrainingTokensSyncWords);
void BM_TrainingTokensVariedWords(benchmark::State& state) { tokens_only(state, varied_messages()); }
BENCHMARK(BM_TrainingTokensVariedWords);

}  // namespace
