// Headless Chromium, one page per run, for page tests: the DOM as the
// page's own scripts left it after `budget` of virtual time (timers and
// polls run; the budget waits while a fetch is out), or a screenshot.
// Each run has a fresh profile of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/result.h"

namespace testsupport {

// Whether /usr/bin/chromium (or $CHROMIUM_BIN) is there to run.
bool have_chromium();

// `flags` go to the browser as they are (e.g. "--disable-popup-blocking").
core::Result<std::string> chromium_dom(const std::string& url,
                                       std::chrono::milliseconds budget = std::chrono::milliseconds(3000),
                                       const std::vector<std::string>& flags = {});

// Writes a PNG of the page at 1100x900 to png_path.
core::Status chromium_screenshot(const std::string& url, const std::string& png_path,
                                 std::chrono::milliseconds budget = std::chrono::milliseconds(2000));

}  // namespace testsupport
