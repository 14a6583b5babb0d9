// The desktop window: one GTK window holding a WebKit web view on the local
// gateway. GTK runs on the main thread only; other threads reach the window
// through `queue_icon`, which hands the change to the event loop.
#pragma once

#include <string>

#include "shell/badge.h"

namespace shell {

// Runs the window on the calling (main) thread until it is closed (by the
// user or close_window), then returns 0 so the program can shut down
// cleanly. On failure returns 101 after printing the reason.
int run_window(const std::string& window_url);

// Ends run_window from any thread, also when asked before its loop runs.
void close_window();

// True once the main window exists (never in headless mode).
bool main_window_set();

// Replaces the main window's icon with the canvas, on the event loop. Does
// nothing without a window; the last change queued wins.
void queue_icon(const Canvas& canvas);

}  // namespace shell
