// The debug forms the system prints: a text as a double-quoted literal
// ("a\"b"), an optional as Some(..) or None. A quoted text escapes " and \,
// \t \r \n \0, and other control characters (C0, DEL, C1) as \u{hex};
// bytes that are not UTF-8 show as U+FFFD. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string debug_quote(std::string_view text);

// "Some(" + shown + ")" or "None".
inline std::string debug_some(const std::string& shown) { return "Some(" + shown + ")"; }
inline std::string debug_opt(const std::optional<std::string>& text) {
  return text ? debug_some(debug_quote(*text)) : "None";
}
template <class N>
std::string debug_opt_number(const std::optional<N>& n) {
  return n ? debug_some(std::to_string(*n)) : "None";
}

}  // namespace base
