// htmlview::clean on whole documents, timed per call. Prints one line per
// file: name, bytes, microseconds per document (the same form as
// dompurify.mjs, which run.sh sets beside it).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "htmlview/sanitize.h"

namespace {
// Keeps the optimiser from dropping the calls.
volatile std::size_t g_sink = 0;
}  // namespace

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  for (int a = 1; a < argc; ++a) {
    std::ifstream f(argv[a], std::ios::binary);
    std::string html((std::istreambuf_iterator<char>(f)), {});
    for (int i = 0; i < 5; ++i) g_sink = g_sink + htmlview::clean(html, htmlview::Images::hold).html.size();
    long n = 0;
    auto start = clock::now();
    auto elapsed = clock::duration::zero();
    while (elapsed < std::chrono::seconds(1) || n < 5) {
      g_sink = g_sink + htmlview::clean(html, htmlview::Images::hold).html.size();
      ++n;
      elapsed = clock::now() - start;
    }
    std::string name = argv[a];
    name = name.substr(name.rfind('/') + 1);
    double us = std::chrono::duration<double, std::micro>(elapsed).count() / double(n);
    std::printf("%s %zu %.1f\n", name.c_str(), html.size(), us);
  }
}
