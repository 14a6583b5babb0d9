#include <optional>

#include "core/util.h"

namespace core {
namespace {

std::optional<std::uint8_t> parse_part(std::string_view p) {
  if (!p.empty() && p[0] == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + unsigned(c - '0');
    if (v > 255) return std::nullopt;  // also stops long runs of digits early
  }
  return std::uint8_t(v);
}

}  // namespace

Result<tovucoords::Czyx> parse_coord(std::string_view text) {
  std::string_view parts[4];
  std::size_t n = 0, start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (n == 4) return fail(quote_literal(text) + " is not c.z.y.x");
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != 4) return fail(quote_literal(text) + " is not c.z.y.x");
  std::uint8_t v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = parse_part(parts[i]);
    if (!b) return fail(quote_literal(text) + ": " + quote_literal(parts[i]) + " is not 0..=255");
    v[i] = *b;
  }
  return tovucoords::Czyx{v[0], v[1], v[2], v[3]};
}

std::string coord_str(tovucoords::Czyx at) { return tovucoords::to_text(at); }

}  // namespace core
