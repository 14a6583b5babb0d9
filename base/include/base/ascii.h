// ASCII case folding, case-blind comparison and trimming. Only A to Z are
// folded; bytes past 0x7F are left alone. Pure.
#pragma once

#include <string>
#include <string_view>

namespace base {

inline constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }
inline constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c; }
inline constexpr bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline constexpr bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
inline constexpr bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// The text with its first letter lower-cased: a system's error message
// ("Connection refused") put after a colon of ours.
std::string lower_first(std::string s);

bool ascii_iequals(std::string_view a, std::string_view b);
bool ascii_istarts_with(std::string_view s, std::string_view prefix);
bool ascii_iends_with(std::string_view s, std::string_view suffix);

// Space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";
// Space and tab: the "optional white space" of mail and HTTP headers.
inline constexpr std::string_view kSpaceTab = " \t";
// The white space of HTML and CSS: kAsciiSpace less the vertical tab.
inline constexpr std::string_view kHtmlSpace = " \t\n\f\r";

inline constexpr bool in_set(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Trims the bytes in `set` at both ends (or one end).
std::string_view trim(std::string_view s, std::string_view set = kAsciiSpace);
std::string_view trim_start(std::string_view s, std::string_view set = kAsciiSpace);
std::string_view trim_end(std::string_view s, std::string_view set = kAsciiSpace);

}  // namespace base
