// The reader page for a folder of 10,000 messages: render_mail over a real
// sealed store, timed per call (median of the runs). Target: under 50 ms.
//
//   mail_bench_render [MESSAGES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <nlohmann/json.hpp>

#include "gwtest/test_app.h"
#include "mail/folders.h"
#include "mail/module.h"
#include "mail/reader.h"
#include "sorvaline/records.h"

// Fills one local folder with generated messages in a test app's store, then times the render call
// on that folder from outside. Setup and measurement run in order: the module states are
// registered before the app is built, the store is filled and checkpointed, one load is timed
// alone, and fifteen more give the median and best. Nothing is compared with the target; the
// figures are only printed.
int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  int total = argc > 1 ? std::atoi(argv[1]) : 10000;
  shell::ModuleStates modules;
  modules.add(std::make_shared<mail::State>());
  modules.add(std::make_shared<mail::ReaderState>());
  auto t = gwtest::make_test_app("bench", {}, std::move(modules));
  std::uint8_t z = 0;
  {
    // The store guard lives only in this block, so it is released before rendering starts.
    auto store = t->app->store.lock();
    z = *mail::ensure_local(*store, "Bench");
    for (int n = 0; n < total; ++n) {
      // Uids start at 1, senders repeat after 97 names, and every fourth message (n = 0, 4, 8...)
      // lacks the Seen flag, so 10,000 messages hold 2,500 unseen.
      nlohmann::json m = {{"uid", n + 1},
                          {"from", "Sender " + std::to_string(n % 97) + " <s" + std::to_string(n % 97) + "@example.test>"},
                          {"subject", "Weekly digest number " + std::to_string(n) + " with a longer subject line"},
                          {"date", "Mon, 05 Mar 2026 14:07:09 +0000"},
                          {"flags", n % 4 ? nlohmann::json::array({"\\Seen"}) : nlohmann::json::array()},
                          {"text", std::string(2000, 'x')},
                          {"html", "<p>" + std::string(8000, 'y') + "</p>"},
                          {"headers", {{"list-id", "<digest.example.test>"}}},
                          {"attachments", nlohmann::json::array()}};
      (void)sorvaline::docs::put_page(*store, *mail::seat_at(z, n), "m", "mail-msg", m.dump());
    }
    (void)store->checkpoint();
  }
  mail::ReaderArgs args;
  args.folder = z;
  std::vector<double> ms;
  std::size_t bytes = 0;
  // The first load after a change reads every record of the folder; the
  // loads after it come from the listing cache.
  auto cold_start = clock::now();
  (void)mail::render_mail(*t->app, args);
  double cold = std::chrono::duration<double, std::milli>(clock::now() - cold_start).count();
  for (int i = 0; i < 15; ++i) {
    auto start = clock::now();
    auto page = mail::render_mail(*t->app, args);
    ms.push_back(std::chrono::duration<double, std::milli>(clock::now() - start).count());
    bytes = page.html.size();
  }
  std::sort(ms.begin(), ms.end());
  // With 15 sorted samples, index 15 / 2 = 7 is the true middle.
  std::printf("render_mail %d messages: first load %.1f ms; reloads median %.1f ms, best %.1f ms; page %zu bytes "
              "(target < 50 ms)\n",
              total, cold, ms[ms.size() / 2], ms.front(), bytes);
}
