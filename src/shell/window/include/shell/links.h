// Where links go: the window's navigation filter and the hand-off of
// outside links to the system browser. Outside programs are started with an
// argument vector only, so a URL can never become a command.
#pragma once

#include <string>
#include <string_view>

namespace shell {

enum class Navigation { allow, refuse, hand_off };

// The window's scheme for its own built-in assets.
inline constexpr std::string_view kInternalScheme = "tovu-app";

// Decision for a URL the web view is about to load: the local gateway and
// the shell's own assets stay inside; other http(s) pages go to the system
// browser; everything else is refused silently.
Navigation navigation_decision(std::string_view url);

// Applies the decision: a hand-off prints its line and starts xdg-open.
// Returns true when the web view may load the URL.
bool filter_navigation(std::string_view url);

// Hands the URL to the desktop's browser (xdg-open, else gio open, else
// sensible-browser) and returns the page that says what happened.
std::string open_external_page(std::string_view url);

}  // namespace shell
