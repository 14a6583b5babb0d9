/*
 * Folds case and trims by plain byte scans: the string folds run each byte of a copy through the
 * header's character folds, and the prefix and suffix tests both end in the one equality loop.
 * Trimming copies nothing; its views point into the caller's text, which must outlive them.
 */
#include "base/ascii.h"

namespace base {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = ascii_lower(s[0]);
  return s;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ascii_istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequals(s.substr(0, prefix.size()), prefix);
}

bool ascii_iends_with(std::string_view s, std::string_view suffix) {
  // The size test must come first: with a longer suffix the unsigned subtraction would wrap and
  // substr would throw.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

std::string_view trim_start(std::string_view s, std::string_view set) {
  const std::size_t a = s.find_first_not_of(set);
  // substr(npos) would throw, so text made up wholly of `set` bytes is answered here.
  return a == std::string_view::npos ? std::string_view() : s.substr(a);
}

std::string_view trim_end(std::string_view s, std::string_view set) {
  const std::size_t b = s.find_last_not_of(set);
  return b == std::string_view::npos ? std::string_view() : s.substr(0, b + 1);
}

std::string_view trim(std::string_view s, std::string_view set) { return trim_end(trim_start(s, set), set); }

}  // namespace base
