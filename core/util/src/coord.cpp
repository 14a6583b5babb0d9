/*
 * Converts between coordinate text and four bytes, cutting at the dots first, so that a wrong
 * number of parts is reported before a bad value.
 */
#include <optional>

#include "base/debug_form.h"
#include "base/decimal.h"
#include "core/util.h"

namespace core {
namespace {

std::optional<std::uint8_t> parse_part(std::string_view p) { return base::parse_decimal<std::uint8_t>(p); }

}  // namespace

Result<tovucoords::Czyx> parse_coord(std::string_view text) {
  std::string_view parts[4];
  std::size_t n = 0, start = 0;
  // Runs one step past the end to cut the last part; "1..2.3" gives an empty second part.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      // A fifth part would be written past the array.
      if (n == 4) return fail(base::debug_quote(text) + " is not c.z.y.x");
      parts[n++] = text.substr(start, i - start);
      start = i + 1;
    }
  }
  if (n != 4) return fail(base::debug_quote(text) + " is not c.z.y.x");
  std::uint8_t v[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto b = parse_part(parts[i]);
    if (!b) return fail(base::debug_quote(text) + ": " + base::debug_quote(parts[i]) + " is not 0..=255");
    v[i] = *b;
  }
  return tovucoords::Czyx{v[0], v[1], v[2], v[3]};
}

std::string coord_str(tovucoords::Czyx at) { return tovucoords::to_text(at); }

}  // namespace core
