/*
 * Runs Chromium once per call as a child process and takes its result from standard output or from
 * a file it writes. Both public functions only choose flags; run_chromium() adds the common ones,
 * waits for the exit and turns a timeout or a non-zero status into an error.
 */
#include "testsupport/chromium.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/proc/proc.h"
#include "testsupport/temp_dir.h"

namespace testsupport {
namespace {

std::string binary() {
  // An empty CHROMIUM_BIN counts as unset. The value must be a path, because have_chromium()
  // checks it with access(), which does not search PATH.
  const char* b = std::getenv("CHROMIUM_BIN");
  return b && *b ? b : "/usr/bin/chromium";
}

core::Result<std::string> run_chromium(const std::vector<std::string>& extra, const std::string& url,
                                       std::chrono::milliseconds budget) {
  // Lives until this function returns, so the profile folder outlasts the run that uses it.
  TempDir profile("tovu-chromium");
  std::vector<std::string> argv{binary(),
                                "--headless",
                                "--no-sandbox",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--disable-dev-shm-usage",
                                "--user-data-dir=" + profile.path,
                                "--virtual-time-budget=" + std::to_string(budget.count())};
  // The caller's flags follow the common ones and the URL comes last, as the page to load.
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  // These 90 s are real time, while the budget is the page's virtual time: a budget of 3000 ms may
  // take less or more than 3 s to run.
  auto r = core::proc::run(argv, "", std::chrono::seconds(90));
  if (!r) return r.take_error();
  if (r->timed_out) return core::fail("chromium did not finish within 90 s");
  if (r->status != 0) return core::fail("chromium exited with " + std::to_string(r->status) + ": " + r->err);
  return r->out;
}

}  // namespace

bool have_chromium() { return access(binary().c_str(), X_OK) == 0; }

core::Result<std::string> chromium_dom(const std::string& url, std::chrono::milliseconds budget,
                                       const std::vector<std::string>& flags) {
  // --dump-dom prints the serialized document to standard output, which run_chromium() returns.
  std::vector<std::string> extra{"--dump-dom"};
  extra.insert(extra.end(), flags.begin(), flags.end());
  return run_chromium(extra, url, budget);
}

core::Status chromium_screenshot(const std::string& url, const std::string& png_path,
                                 std::chrono::milliseconds budget) {
  auto r = run_chromium({"--window-size=1100,900", "--screenshot=" + png_path}, url, budget);
  if (!r) return r.take_error();
  // An exit status of 0 does not prove that the picture was written, so the file itself is
  // checked.
  if (access(png_path.c_str(), R_OK) != 0) return core::fail("chromium wrote no screenshot");
  return core::ok();
}

}  // namespace testsupport
