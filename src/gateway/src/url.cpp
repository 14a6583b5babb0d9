/*
 * Normalises request targets and decodes URL-encoded forms and queries. parse_target treats its
 * input as text that follows a host: it checks what stands before the first separator, then splits
 * off the query, resolves dot segments and encodes what remains. Escapes already in a target are
 * kept, not decoded. form_decode does the reverse work for form data, and both form_map and
 * query_without rest on it.
 */
#include "gateway/url.h"

#include <cstdint>
#include <cstring>
#include "base/ascii.h"
#include "base/decimal.h"
#include "base/hex.h"
#include "base/utf8.h"

namespace gateway {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Works byte by byte: a space (0x20) becomes "%20" from its high half 2 and low half 0. '%' is in
// neither caller's extra set, so an escape already present is not encoded twice.
void encode_into(std::string& out, std::string_view s, const char* extra) {
  for (unsigned char c : s) {
    if (c < 0x21 || c > 0x7e || std::strchr(extra, c) != nullptr) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
}

bool single_dot(std::string_view seg) {
  std::string l = base::ascii_lower(seg);
  return l == "." || l == "%2e";
}

// Escaped dots count as dots, in either letter case. Otherwise "/a/%2E%2e/b" would keep its parent
// step as an ordinary name.
bool double_dot(std::string_view seg) {
  std::string l = base::ascii_lower(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Characters a host (with an optional user part and port) may hold here.
bool host_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also matches the terminating zero, so a zero byte has to be excluded first.
  return c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

// An empty tail passes, which is the usual case of a target that begins with a slash. A colon with
// no port after it passes too.
bool valid_host_tail(std::string_view tail) {
  std::size_t at = tail.rfind('@');
  if (at != std::string_view::npos) return false;  // a user part would replace our host
  std::size_t colon = tail.find(':');
  std::string_view name = tail.substr(0, colon);
  for (unsigned char c : name) {
    if (!host_char(c)) return false;
  }
  if (colon != std::string_view::npos) {
    std::string_view port = tail.substr(colon + 1);
    if (port.size() > 5) return false;
    // Five digits can still be too large, so the value is checked as well: 65535 passes, 65536
    // does not.
    if (!port.empty() && !base::parse_decimal<std::uint16_t>(port, 65535, base::Sign::none)) return false;
  }
  return true;
}

std::string percent_decode_plus(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && base::hex_value(s[i + 1]) >= 0 && base::hex_value(s[i + 2]) >= 0) {
      // "%41" gives 4 * 16 + 1 = 65, the letter A. A '%' without two hex digits after it is kept
      // as it stands.
      out += static_cast<char>(base::hex_value(s[i + 1]) * 16 + base::hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Done after all bytes are decoded, because one character may be spread over several escapes, as
  // in "%C3%A9".
  return base::utf8_lossy(out);
}

}  // namespace

// Fails only on a bad host tail. "/a/./b/../c?x=1#f" gives the path "/a/c" and the query "x=1";
// the fragment is dropped. An empty path becomes "/".
core::Result<Target> parse_target(std::string_view raw) {
  std::string t;
  t.reserve(raw.size());
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') t += c;
  }
  std::string_view s = t;
  std::size_t host_end = s.find_first_of("/\\?#");
  std::string_view host_tail = s.substr(0, host_end == std::string_view::npos ? s.size() : host_end);
  if (!valid_host_tail(host_tail)) return core::fail("bad host");
  s.remove_prefix(host_tail.size());

  std::size_t q = s.find_first_of("?#");
  std::string_view path = s.substr(0, q == std::string_view::npos ? s.size() : q);
  Target out;
  if (q != std::string_view::npos && s[q] == '?') {
    std::string_view rest = s.substr(q + 1);
    rest = rest.substr(0, rest.find('#'));
    encode_into(out.query, rest, "\"#<>'");
  }

  // Path segments, after the slash that begins the path.
  std::vector<std::string> segs;
  // A path that is not empty begins with a slash or backslash here, since the host tail ended at
  // the first separator.
  if (!path.empty()) path.remove_prefix(1);
  std::size_t pos = 0;
  while (true) {
    std::size_t end = path.find_first_of("/\\", pos);
    bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(pos, last ? std::string_view::npos : end - pos);
    if (double_dot(seg)) {
      // A parent step at the root has nothing to remove and is ignored, so the path cannot climb
      // above "/".
      if (!segs.empty()) segs.pop_back();
      // A final dot segment names a directory, so an empty segment is added to keep the closing
      // slash: "/a/b/.." becomes "/a/".
      if (last) segs.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segs.emplace_back();
    } else {
      std::string enc;
      encode_into(enc, seg, "\"#<>?`{}");
      segs.push_back(std::move(enc));
    }
    if (last) break;
    pos = end + 1;
  }
  out.path = "/";
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out.path += '/';
    out.path += segs[i];
  }
  return out;
}

// Keeps order and duplicates. Splitting comes before decoding, so an escaped "%26" in a value does
// not start a new pair. "a=1&&b" gives (a, 1) and (b, empty).
std::vector<std::pair<std::string, std::string>> form_decode(std::string_view body) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  while (pos <= body.size()) {
    std::size_t amp = body.find('&', pos);
    std::string_view pair = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!pair.empty()) {
      std::size_t eq = pair.find('=');
      std::string_view k = pair.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      out.emplace_back(percent_decode_plus(k), percent_decode_plus(v));
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

std::map<std::string, std::string> form_map(std::string_view body) {
  std::map<std::string, std::string> m;
  // Assignment lets the last duplicate win: "a=1&a=2" leaves 2.
  for (auto& [k, v] : form_decode(body)) m[k] = std::move(v);
  return m;
}

// Compares decoded names but copies the kept pieces undecoded. Removing "t" from
// "t=1&a=b%20c&%74=2" leaves "a=b%20c", since "%74" decodes to t.
std::string query_without(std::string_view query, std::string_view key) {
  std::string out;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view piece = query.substr(start, end - start);
    auto pairs = form_decode(piece);
    if (!piece.empty() && !(pairs.size() == 1 && pairs[0].first == key)) {
      if (!out.empty()) out += '&';
      out += piece;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace gateway
