#include <array>
#include <string_view>

#include "sorvaline/cli.h"
#include "base/decimal.h"

namespace sorvaline {
core::Result<Args> parse_args(std::span<const std::string> words) {
  Args a;
  std::size_t i = 0;
  // The next word, if any, taken whole (even one that starts with "--").
  auto next = [&]() -> std::optional<std::string> {
    if (i + 1 >= words.size()) return std::nullopt;
    return words[++i];
  };
  for (; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--list") {
      a.list = true;
    } else if (w == "--insecure") {
      a.insecure = true;
    } else if (w == "--host") {
      if (auto v = next()) a.host = *v;
    } else if (w == "--user") {
      a.user = next().value_or("");
    } else if (w == "--pass") {
      a.pass = next().value_or("");
      a.pass_given = true;
    } else if (w == "--store") {
      a.store = next().value_or("");
      a.store_given = true;
    } else if (w == "--account") {
      a.account = next();
    } else if (w == "--discover") {
      a.discover = next();
    } else if (w == "--dump") {
      a.dump = next();
    } else if (w == "--port") {
      if (auto v = next())
        if (auto n = base::parse_decimal<std::uint64_t>(*v, 65535)) a.port = static_cast<std::uint16_t>(*n);
    } else if (w == "--limit") {
      if (auto v = next())
        if (auto n = base::parse_decimal<std::uint64_t>(*v, UINT64_MAX)) a.limit = *n;
    } else {
      return core::fail(w);
    }
  }
  return a;
}

Mode choose_mode(const Args& a) {
  if (a.discover) return Mode::discover;
  if (a.list) return Mode::list;
  if (a.dump) return Mode::dump;
  return Mode::sync;
}

std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace sorvaline
