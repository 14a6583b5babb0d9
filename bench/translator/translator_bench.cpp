// How fast raw messages become their stored form. A first sync of 10,000
// messages must not wait on translation, so the figures that matter are
// messages per second on ordinary mail and bytes per second on the large
// messages a sync cuts at 512 KiB.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sorvaline/translator/html_text.h"
#include "sorvaline/translator/translate.h"

namespace tr = sorvaline::translator;

namespace {

// Gives the raw bytes of each .eml file directly inside the TRANSLATOR_CORPUS directory. A missing
// directory throws from the iterator; one without .eml files gives an empty set.
std::vector<std::string> load_corpus() {
  std::vector<std::string> out;
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(TRANSLATOR_CORPUS))
    if (e.path().extension() == ".eml") paths.push_back(e.path());
  // Directory iteration has no specified order, so sorting keeps the message order the same from
  // run to run.
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    // Binary mode keeps the CRLF line ends that mail uses, on platforms that would otherwise
    // convert them.
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    out.push_back(ss.str());
  }
  return out;
}

// A newsletter-like message: an HTML body with its plain alternative and a
// Base64 attachment, filled to about `size` bytes.
std::string large_message(std::size_t size) {
  // The two text bodies have fixed sizes, a little over 60000 and 20000 bytes, so only the
  // attachment grows with `size`. A `size` below roughly 80 KB still returns all of this fixed
  // part.
  std::string html;
  while (html.size() < 60000)
    html += "<tr><td class=\"item\"><a href=\"https://shop.example/p/123\">Offer &amp; more</a></td></tr>\r\n";
  std::string plain;
  while (plain.size() < 20000) plain += "Offer and more: https://shop.example/p/123\r\n";
  std::string m =
      "From: News <news@example.org>\r\nTo: reader@example.net\r\nSubject: =?utf-8?q?Angebote_f=C3=BCr_Sie?=\r\n"
      "List-Id: <news.example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=OUT\r\n\r\n"
      "--OUT\r\nContent-Type: multipart/alternative; boundary=ALT\r\n\r\n"
      "--ALT\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + plain +
      "\r\n--ALT\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<html><body><table>" + html +
      "</table></body></html>\r\n--ALT--\r\n"
      "--OUT\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"catalogue.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjcK";
  // One filler line is 78 bytes with its CRLF. Filling stops before `size` is reached, so 102400
  // gives a message of 102322 to 102399 bytes. No closing --OUT-- follows: the message ends inside
  // its attachment, as a cut one does.
  const std::string line = std::string(76, 'Q') + "\r\n";
  while (m.size() + line.size() < size) m += line;
  return m;
}

// Messages shaped like the sync benchmark's mailbox: plain text, HTML,
// text with a Base64 attachment, and a plain/HTML alternative, in turn,
// with bodies of a few to some hundred lines of words.
std::vector<std::string> sync_mix(std::size_t n) {
  static const char* const kWords[] = {"invoice", "meeting", "report", "garden", "holiday", "budget",
                                       "python",  "release", "coffee", "train",   "ticket",  "photo",
                                       "family",  "weekend", "update", "server",  "backup",  "concert"};
  // The fixed seed makes every run build the same messages, so figures stay comparable. Adding,
  // removing or reordering a next() call changes all the content drawn after it.
  std::uint64_t seed = 42;
  auto next = [&](std::uint64_t bound) {
    // A linear congruential step modulo 2^64. Its low bits repeat with short periods, so the
    // result comes from the upper 31 bits and lies in 0 to bound - 1; bound must not be 0.
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return (seed >> 33) % bound;
  };
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::string body;
    // Between 3 and 400 lines, since next(398) gives 0 to 397.
    const std::size_t lines = 3 + next(398);
    for (std::size_t l = 0; l < lines; ++l) {
      if (l) body += "\r\n";
      // The bound 18 must match the number of entries in kWords.
      for (int w = 0; w < 12; ++w) body += std::string(w ? " " : "") + kWords[next(18)];
    }
    std::string head = "From: Sender " + std::to_string(i % 37) + " <sender@example.org>\r\nTo: me@example.org\r\n"
                       "Subject: coffee report #" + std::to_string(i) + "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n"
                       "Message-ID: <" + std::to_string(i) + ".bench@example.org>\r\nMIME-Version: 1.0\r\n";
    std::string m;
    // The four shapes come in equal shares when n is a multiple of 4: 400 messages hold 100 of
    // each.
    switch (i % 4) {
      case 0:
        m = head + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body + "\r\n";
        break;
      case 1: {
        std::string html = "<html><body><p>";
        // Turns each CRLF-separated line into a paragraph. For "ab\r\ncd", nl is 2 and then 6, the
        // body's end, giving "<p>ab</p><p>cd"; the next start, 8, is past the end and stops the
        // loop.
        for (std::size_t at = 0, nl; at < body.size(); at = nl + 2) {
          nl = body.find("\r\n", at);
          if (nl == std::string::npos) nl = body.size();
          if (at) html += "</p><p>";
          html.append(body, at, nl - at);
        }
        html += "</p><a href='https://example.org/x'>link</a></body></html>";
        m = head + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html + "\r\n";
        break;
      }
      case 2: {
        std::string att;
        // 57 bytes encode to 76 Base64 characters, so a drawn size of 500 to 39999 bytes becomes 9
        // to 702 lines.
        const std::size_t att_lines = (500 + next(39500)) / 57 + 1;
        for (std::size_t l = 0; l < att_lines; ++l) att += std::string(76, static_cast<char>('A' + next(26))) + "\r\n";
        // substr shortens the text to at most 2000 bytes, possibly inside a word; a shorter body
        // is taken whole.
        m = head + "Content-Type: multipart/mixed; boundary=BB\r\n\r\n--BB\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\n" + body.substr(0, 2000) + "\r\n--BB\r\n"
            "Content-Type: application/pdf; name=\"r.pdf\"\r\nContent-Disposition: attachment; filename=\"r.pdf\"\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n" + att + "--BB--\r\n";
        break;
      }
      default:
        m = head + "List-Id: <weekly.lists.example.org>\r\nContent-Type: multipart/alternative; boundary=AA\r\n\r\n"
            "--AA\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body.substr(0, 3000) +
            "\r\n--AA\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>" + body.substr(0, 3000) + "</p>\r\n--AA--\r\n";
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Each iteration translates every message of the set once.
void translate_each(benchmark::State& state, const std::vector<std::string>& messages) {
  // Sizes are summed before the timed loop, so counting costs the measurement nothing.
  std::size_t bytes = 0;
  for (const auto& m : messages) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : messages) {
      auto t = tr::translate(m);
      // Keeps the compiler from dropping a translation whose result is otherwise unused.
      // Destroying the result is part of the measured time.
      benchmark::DoNotOptimize(t);
    }
  }
  // Totals over the whole run, from which the library derives the rates: 10 iterations over 400
  // messages count as 4000 items.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * messages.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

// The messages are built as an argument, before translate_each starts its timed loop.
void BM_TranslateSyncMix(benchmark::State& state) { translate_each(state, sync_mix(400)); }
BENCHMARK(BM_TranslateSyncMix);

void BM_TranslateCorpus(benchmark::State& state) { translate_each(state, load_corpus()); }
BENCHMARK(BM_TranslateCorpus);

// Translation plus the JSON form the sync serialises.
void BM_TranslateAndSerialiseCorpus(benchmark::State& state) {
  const auto corpus = load_corpus();
  std::size_t bytes = 0;
  for (const auto& m : corpus) bytes += m.size();
  for (auto _ : state) {
    for (const auto& m : corpus) {
      // Covers the same corpus as BM_TranslateCorpus, so the difference between the two is the
      // cost of building and dumping the JSON.
      auto s = tr::translated_json(tr::translate(m)).dump();
      benchmark::DoNotOptimize(s);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * corpus.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_TranslateAndSerialiseCorpus);

void BM_TranslateLarge(benchmark::State& state) {
  const std::string m = large_message(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto t = tr::translate(m);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations());
  // Uses the real message length, which falls slightly short of the requested one.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.size()));
}
// Two runs, of 102400 and 524288 bytes; each value reaches the benchmark as range(0).
BENCHMARK(BM_TranslateLarge)->Arg(100 << 10)->Arg(512 << 10);

// Measures the HTML conversion alone, without message parsing, on markup dense in tags and
// entities.
void BM_HtmlToText(benchmark::State& state) {
  std::string html;
  // Repeats whole fragments, so the input ends at or just past 256 KiB and never inside a tag.
  while (html.size() < (256u << 10))
    html += "<div><p>Fish &amp; chips&nbsp;&#8211; <b>now</b> faster</p><br><span>x</span></div>\n";
  for (auto _ : state) {
    auto t = tr::html_to_text(html);
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * html.size()));
}
BENCHMARK(BM_HtmlToText);

}  // namespace
