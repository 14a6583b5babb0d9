#include "gateway/url.h"

#include <cstdint>
#include <cstring>

namespace gateway {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

std::string lower_ascii(std::string_view s) {
  std::string o(s);
  for (char& c : o) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return o;
}

bool single_dot(std::string_view seg) {
  std::string l = lower_ascii(seg);
  return l == "." || l == "%2e";
}

bool double_dot(std::string_view seg) {
  std::string l = lower_ascii(seg);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// Characters a host (with an optional user part and port) may hold here.
bool host_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return c != 0 && std::strchr("-._~!$&'()*+,;=", c) != nullptr;
}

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
    unsigned v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > 65535) return false;
  }
  return true;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 with
// `bad` set to how many bytes form the invalid maximal subpart.
std::size_t utf8_seq(std::string_view s, std::size_t i, std::size_t& bad, std::uint32_t* cp = nullptr) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char d = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      bad = k;
      return 0;
    }
    v = (v << 6) | (d & 0x3F);
  }
  if (cp) *cp = v;
  return need + 1;
}

bool unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string percent_decode_plus(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8_lossy(out);
}

}  // namespace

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
  if (!path.empty()) path.remove_prefix(1);
  std::size_t pos = 0;
  while (true) {
    std::size_t end = path.find_first_of("/\\", pos);
    bool last = end == std::string_view::npos;
    std::string_view seg = path.substr(pos, last ? std::string_view::npos : end - pos);
    if (double_dot(seg)) {
      if (!segs.empty()) segs.pop_back();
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
  for (auto& [k, v] : form_decode(body)) m[k] = std::move(v);
  return m;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_seq(s, i, bad);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    std::size_t n = utf8_seq(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode(std::string_view s) {
  // From the front: decode and drop spaces.
  while (!s.empty()) {
    std::size_t bad = 0;
    std::uint32_t cp = 0;
    std::size_t n = utf8_seq(s, 0, bad, &cp);
    if (!n || !unicode_space(cp)) break;
    s.remove_prefix(n);
  }
  // From the back: find the start of the last sequence (at most 4 bytes).
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t bad = 0;
    std::uint32_t cp = 0;
    std::size_t n = utf8_seq(s, start, bad, &cp);
    if (!n || start + n != s.size() || !unicode_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool equal_ct(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char acc = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return acc == 0;
}

}  // namespace gateway
