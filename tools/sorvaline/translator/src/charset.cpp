#include "charset.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <vector>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "mime.h"
#include "text_util.h"

namespace sorvaline::translator::charset {
namespace {

// 0x80..0x9F of windows-1252; the five unassigned bytes map to the C1
// controls of the same value, as browsers do.
constexpr std::uint16_t kHigh1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

enum class Family { utf8, latin, ascii_or_unknown, other };

struct IconvHandle {
  iconv_t cd;
  ~IconvHandle() { iconv_close(cd); }
};

// Runs iconv over the whole input; a byte the charset rejects becomes
// U+FFFD and conversion resumes at the next byte.
std::string iconv_lossy(iconv_t cd, std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2 + 16);
  char buf[8192];
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    const std::size_t r = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, static_cast<std::size_t>(o - buf));
    if (r != static_cast<std::size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // EILSEQ or EINVAL (a sequence cut off at the end): skip one byte.
    out.append("\xEF\xBF\xBD");
    ++in;
    --in_left;
  }
  // Flush shift state of stateful charsets such as ISO-2022-JP.
  char* o = buf;
  std::size_t o_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &o, &o_left);
  out.append(buf, static_cast<std::size_t>(o - buf));
  // Conversion tables disagree at the edges; keep the promise of UTF-8.
  if (!text::is_valid_utf8(out)) return text::utf8_lossy(out);
  return out;
}

Family family_of(const std::string& canon) {
  const std::string c = text::ascii_lower(canon);
  if (c == "utf-8" || c == "utf8") return Family::utf8;
  // The labels browsers read as windows-1252.
  static constexpr std::string_view kLatin[] = {
      "iso-8859-1", "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "iso-ir-100", "latin1", "l1",
      "csisolatin1", "cp819", "ibm819", "windows-1252", "windows-cp1252", "cp1252", "x-cp1252"};
  for (auto l : kLatin)
    if (c == l) return Family::latin;
  if (c.empty() || c == "us-ascii" || c == "ascii" || c == "ansi_x3.4-1968") return Family::ascii_or_unknown;
  return Family::other;
}

constexpr std::size_t kMaxHeld = 48;

// Never destroyed, so the held converters stay reachable (and are not
// reported as leaks) until the process is gone.
struct Held {
  std::mutex mutex;
  std::set<std::string, std::less<>> tried;  // names tried, held or not
  std::vector<iconv_t> open;
};
Held& held() {
  static Held* h = new Held();
  return *h;
}

bool charset_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '+';
}

}  // namespace

void keep_loaded(std::string_view name) {
  if (name.empty() || name.size() > 40) return;
  std::string key = text::ascii_lower(name);
  Held& h = held();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.tried.size() >= kMaxHeld || h.tried.count(key)) return;
  h.tried.insert(key);
  if (family_of(key) == Family::utf8) return;  // built in, nothing to load
  const char* iconv_name = g_mime_charset_iconv_name(key.c_str());
  // Deliberately never closed: holding it is the point.
  iconv_t cd = iconv_open("UTF-8", iconv_name ? iconv_name : key.c_str());
  if (cd != reinterpret_cast<iconv_t>(-1)) h.open.push_back(cd);
}

void keep_loaded_for(std::string_view raw) {
  mime::ensure_ready();
  std::vector<std::string_view> names;
  std::size_t at = 0;
  while ((at = raw.find("=?", at)) != std::string_view::npos) {
    at += 2;
    std::size_t end = at;
    while (end < raw.size() && end - at <= 40 && charset_char(raw[end])) ++end;
    if (end >= raw.size() || end == at || (raw[end] != '?' && raw[end] != '*')) continue;
    std::string_view name = raw.substr(at, end - at);
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
      if (names.size() > kMaxHeld) break;
    }
  }
  for (auto n : names) keep_loaded(n);
}

std::string from_windows_1252(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(ch);
    } else if (b < 0xA0) {
      text::append_utf8(out, kHigh1252[b - 0x80]);
    } else {
      text::append_utf8(out, b);
    }
  }
  return out;
}

namespace {

// GMime's canonical name of a declared charset (empty when none was).
std::string canonical(std::string_view name) {
  mime::ensure_ready();
  std::string declared(text::trim_ws(name));
  if (declared.empty() || declared.find('\0') != std::string::npos) return {};
  const char* c = g_mime_charset_canon_name(declared.c_str());
  return c ? c : declared;
}

}  // namespace

std::string to_utf8(std::string&& bytes, std::string_view name) {
  // Valid UTF-8 read as UTF-8 or as an undeclared body is its own text.
  const Family f = family_of(canonical(name));
  if ((f == Family::utf8 || f == Family::ascii_or_unknown) && text::is_valid_utf8(bytes)) return std::move(bytes);
  return to_utf8(std::string_view(bytes), name);
}

std::string to_utf8(std::string_view bytes, std::string_view name) {
  const std::string canon = canonical(name);
  switch (family_of(canon)) {
    case Family::utf8:
      return text::utf8_lossy(bytes);
    case Family::latin:
      return from_windows_1252(bytes);
    case Family::ascii_or_unknown:
      // Undeclared or "us-ascii" bodies with 8-bit bytes are usually UTF-8
      // from a careless sender, else a Western legacy charset.
      return text::is_valid_utf8(bytes) ? std::string(bytes) : from_windows_1252(bytes);
    case Family::other:
      break;
  }
  keep_loaded(canon);
  const char* iconv_name = g_mime_charset_iconv_name(canon.c_str());
  iconv_t cd = iconv_open("UTF-8", iconv_name ? iconv_name : canon.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // A charset nobody knows: read it as an undeclared body.
    return text::is_valid_utf8(bytes) ? std::string(bytes) : from_windows_1252(bytes);
  }
  IconvHandle handle{cd};
  return iconv_lossy(handle.cd, bytes);
}

}  // namespace sorvaline::translator::charset
