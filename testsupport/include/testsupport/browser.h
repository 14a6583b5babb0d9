// Headless Chromium driven over its DevTools pipe, for tests that follow
// links the way a user does: one tab, cookies kept between pages, a click
// waits for the page it leads to. Every wait has a deadline.
//
// One thread drives a Browser; the destructor ends Chromium.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace testsupport {

class Browser {
 public:
  static core::Result<std::unique_ptr<Browser>> start();
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Opens a URL in the tab and waits for its load event.
  core::Status open(const std::string& url);
  // Clicks the first element matching a CSS selector and waits for the
  // page it leads to; fails when nothing matches.
  core::Status click(const std::string& selector);
  // Puts a file into the file input matching a CSS selector, as a user's
  // choice would (its change event fires).
  core::Status set_file(const std::string& selector, const std::string& path);
  // A JavaScript expression's value as text (JSON for non-strings).
  core::Result<std::string> eval(const std::string& expression);
  // The document as it stands, and where the tab is.
  core::Result<std::string> dom() { return eval("document.documentElement.outerHTML"); }
  core::Result<std::string> url() { return eval("location.href"); }
  // A PNG of the tab as large as its window (1100x900 unless resized).
  core::Status screenshot(const std::string& png_path);
  // From now on the page is laid out in a window `width` by `height` CSS
  // pixels, as a narrow or wide desktop window would show it.
  core::Status set_window(int width, int height);
  // From now on pages see the system's colour scheme as `scheme` ("light"
  // or "dark") in their prefers-color-scheme queries.
  core::Status emulate_color_scheme(const std::string& scheme);

 private:
  Browser() = default;
  core::Result<nlohmann::json> call(const std::string& method, nlohmann::json params, bool in_page = true);
  core::Result<nlohmann::json> next_message(std::chrono::steady_clock::time_point until);
  core::Status wait_load(std::chrono::steady_clock::time_point until);
  core::Status send(const nlohmann::json& msg);

  int pid_ = -1, to_ = -1, from_ = -1;
  int next_id_ = 1;
  int loads_seen_ = 0;
  std::string buf_, session_;
  std::unique_ptr<struct BrowserProfile> profile_;
};

}  // namespace testsupport
