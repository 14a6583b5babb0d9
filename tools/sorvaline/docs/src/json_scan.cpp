/*
 * Walks JSON text in place, without building a document, so that a caller can look at single
 * members of a large object cheaply. skip_value moves the index past one value and calls itself
 * for nested ones; for_each_member uses it to find where each key and value of the outer object
 * ends. It checks structure only, so a caller must still parse the pieces it takes.
 */
#include "sorvaline/json_scan.h"

#include <cstring>

namespace sorvaline::docs {
namespace {

// Skips one JSON value starting at `i`; false when the text is malformed.
// Strings are skipped with memchr, so the big "html" and "text" values cost
// little more than a memory scan.
bool skip_value(std::string_view s, std::size_t& i, int depth) {
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  ws();
  // The depth limit bounds the recursion, so deeply nested input fails instead of exhausting the
  // stack.
  if (i >= s.size() || depth > 64) return false;
  char c = s[i];
  if (c == '"') {
    ++i;
    for (;;) {
      const void* q = std::memchr(s.data() + i, '"', s.size() - i);
      if (!q) return false;
      std::size_t at = static_cast<const char*>(q) - s.data();
      // Counts the backslashes directly before the quote. An odd number means the quote is escaped
      // and the search goes on; an even number, as in "a\\", means the backslashes escape each
      // other and the string ends here.
      std::size_t bs = 0;
      while (at > i + bs && s[at - 1 - bs] == '\\') ++bs;
      i = at + 1;
      if (bs % 2 == 0) return true;
    }
  }
  if (c == '{' || c == '[') {
    char close = c == '{' ? '}' : ']';
    ++i;
    ws();
    if (i < s.size() && s[i] == close) {
      ++i;
      return true;
    }
    for (;;) {
      if (c == '{') {
        if (!skip_value(s, i, depth + 1)) return false;  // key
        ws();
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
      }
      if (!skip_value(s, i, depth + 1)) return false;
      ws();
      if (i >= s.size()) return false;
      if (s[i] == ',') {
        ++i;
        continue;
      }
      if (s[i] == close) {
        ++i;
        return true;
      }
      return false;
    }
  }
  // Numbers and literals run up to the next delimiter and are not checked, so a word like abc
  // passes; only an empty run fails.
  std::size_t b = i;
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' && s[i] != '\r' &&
         s[i] != '\t')
    ++i;
  return i > b;
}

}  // namespace

bool skip_json_value(std::string_view s, std::size_t& i) { return skip_value(s, i, 0); }

bool for_each_member(std::string_view s, const std::function<void(std::string_view, std::string_view)>& take) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  ws();
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  ws();
  if (i < s.size() && s[i] == '}') return true;
  for (;;) {
    std::size_t kb = i;
    if (i >= s.size() || s[i] != '"' || !skip_value(s, i, 1)) return false;
    // The key is handed over with its quotes and with escapes undecoded, and the value likewise as
    // raw text. Both views point into the input and live no longer than it.
    std::string_view key = s.substr(kb, i - kb);
    ws();
    if (i >= s.size() || s[i] != ':') return false;
    ++i;
    ws();
    std::size_t vb = i;
    if (!skip_value(s, i, 1)) return false;
    // Members are reported as they are found, so a false result can follow calls already made for
    // earlier members.
    take(key, s.substr(vb, i - vb));
    ws();
    if (i >= s.size()) return false;
    if (s[i] == ',') {
      ++i;
      ws();
      continue;
    }
    // Text after the closing brace is not looked at.
    return s[i] == '}';
  }
}

}  // namespace sorvaline::docs
