#include "base/utf8.h"

#include "base/byte_words.h"
#include "base/clean_text.h"

#include <cstdint>
#include <cstring>

namespace base {

std::size_t utf8_decode(std::string_view s, std::size_t i, std::uint32_t& cp, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  std::uint32_t v;
  // The second byte's range excludes overlong forms, surrogates and values
  // past U+10FFFF, so every failure is found at the byte that causes it.
  unsigned char lo = 0x80, hi = 0xBF;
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
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char d = b(i + k);
    if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) return 0;
    bad = k + 1;
    v = (v << 6) | (d & 0x3F);
  }
  cp = v;
  return need + 1;
}

namespace {

// The end of the ASCII run that starts at i, passed over 32 bytes at a time
// (one test for four words), then eight: a mail body is mostly such runs.
std::size_t skip_ascii(std::string_view s, std::size_t i) {
  const char* p = s.data();
  while (s.size() - i >= 32 && !words::any_high(words::load8(p + i) | words::load8(p + i + 8) |
                                                 words::load8(p + i + 16) | words::load8(p + i + 24)))
    i += 32;
  while (s.size() - i >= 8 && !words::any_high(words::load8(p + i))) i += 8;
  return i;
}

// Whether s is well-formed UTF-8 and, with kNoControls, holds no stray
// control byte. One pass; runs that need no closer look (ASCII, and with
// kNoControls none under 0x20, eight bytes at a time) are passed whole.
template <bool kNoControls>
bool scan_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if constexpr (!kNoControls) {
      i = skip_ascii(s, i);
      if (i == s.size()) break;
    } else if (s.size() - i >= 8) {
      const std::uint64_t w = words::load8(s.data() + i);
      if (!words::any_high(w) && !(kNoControls && words::any_below(w, 0x20))) {
        i += 8;
        continue;
      }
    }
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (kNoControls && is_stray_control(b)) return false;
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_decode(s, i, cp, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool valid_utf8(std::string_view s) { return scan_utf8<false>(s); }

std::string utf8_lossy_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, run = 0;
  auto replace = [&](std::size_t len) {
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    i += len;
    run = i;
  };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (is_stray_control(b)) {
        replace(1);
      } else {
        ++i;
      }
      continue;
    }
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_decode(s, i, cp, bad);
    if (n) {
      i += n;
    } else {
      replace(bad);
    }
  }
  out.append(s.substr(run));
  return out;
}

bool clean_text(std::string_view s) { return scan_utf8<true>(s); }

std::string utf8_lossy(std::string_view s) {
  // Valid stretches are copied whole; only an invalid subpart is replaced.
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0, run = 0;
  while (i < s.size()) {
    i = skip_ascii(s, i);
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_decode(s, i, cp, bad);
    if (n) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out += "\xEF\xBF\xBD";
    i += bad;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t n = utf8_decode(s, i, cp, bad);
    if (n == 0 || !is_unicode_space(cp)) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_unicode_end(std::string_view s) {
  // An ASCII byte is always a character of its own, never part of a longer
  // or an invalid sequence, so trailing ASCII is judged from the end.
  std::size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) < 0x80) {
    if (!is_unicode_space(static_cast<unsigned char>(s[n - 1]))) return s.substr(0, n);
    --n;
  }
  // Before a non-ASCII byte, walk forward (decoding backwards is ambiguous
  // around invalid bytes) and remember where the last run of white space
  // began.
  std::size_t end = 0, i = 0;
  while (i < n) {
    std::uint32_t cp;
    std::size_t bad;
    const std::size_t len = utf8_decode(s.substr(0, n), i, cp, bad);
    if (len == 0) {
      i += bad;
      end = i;
      continue;
    }
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return s.substr(0, end);
}

std::string_view trim_unicode(std::string_view s) { return trim_unicode_end(trim_unicode_start(s)); }

}  // namespace base
