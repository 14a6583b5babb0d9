#include "sorvaline/imap/mailbox_name.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/utf8.h"
#include "core/crypto/bytes.h"

namespace sorvaline::imap {
namespace {

// Base64 with "," in place of "/".
int b64_value(char c) {
  if (c == ',') return 63;
  return c == '/' ? -1 : core::crypto::base64_value(c);
}

// One encoded run (between "&" and "-") as UTF-16 units; none when it is
// not a whole number of units or carries other characters.
std::optional<std::vector<std::uint16_t>> units_of(std::string_view run) {
  std::vector<std::uint16_t> units;
  std::uint32_t bits = 0;
  int nbits = 0;
  for (char c : run) {
    int v = b64_value(c);
    if (v < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    nbits += 6;
    if (nbits >= 16) {
      nbits -= 16;
      units.push_back(static_cast<std::uint16_t>(bits >> nbits));
      bits &= (1u << nbits) - 1;
    }
  }
  // Left-over bits are padding: fewer than a unit, all zero.
  if (nbits >= 6 || bits != 0 || units.empty()) return std::nullopt;
  return units;
}

bool append_units(std::string& out, const std::vector<std::uint16_t>& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    base::append_utf8(out, u);
  }
  return true;
}

}  // namespace

std::string display_mailbox_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '&') {
      out += name[i];
      continue;
    }
    std::size_t end = name.find('-', i + 1);
    if (end == std::string_view::npos) return std::string(name);
    if (end == i + 1) {
      out += '&';
    } else {
      auto units = units_of(name.substr(i + 1, end - i - 1));
      if (!units || !append_units(out, *units)) return std::string(name);
    }
    i = end;
  }
  return out;
}

}  // namespace sorvaline::imap
