// Test-side X11 access: find a top-level window by title, read its pixels,
// and ask it to close the way a window manager does (WM_DELETE_WINDOW).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell::testing {

struct Shot {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // rows top to bottom
};

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);
  ~X11Probe();
  bool connected() const { return display_ != nullptr; }

  // The first mapped window whose name is `title`, waiting up to timeout_ms.
  std::optional<unsigned long> wait_window(const std::string& title, int timeout_ms);
  std::optional<Shot> capture(unsigned long window);
  bool request_close(unsigned long window);

 private:
  void* display_ = nullptr;
};

bool write_png(const std::string& path, const Shot& shot);

}  // namespace shell::testing
