#include "mail/text.h"

#include <vector>

#include "base/hex.h"
#include "base/utf8.h"
#include "core/util.h"
#include "sorvaline/text.h"

namespace mail {

std::string pct_encode(std::string_view text) { return core::pct_encode(text); }

std::string pct_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 && base::hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      bytes += ' ';
    } else {
      bytes += text[i];
    }
  }
  return sorvaline::text::lossy_utf8(bytes);
}

std::string short_date(std::string_view date) {
  std::string_view d = sorvaline::text::trim(date);
  while (!d.empty() && d.front() == '"') d.remove_prefix(1);
  while (!d.empty() && d.back() == '"') d.remove_suffix(1);
  // Words: runs of characters between Unicode white space.
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  while (i <= d.size()) {
    std::size_t n = 1;
    bool space = i == d.size();
    if (!space) {
      unsigned char c = static_cast<unsigned char>(d[i]);
      n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (i + n > d.size()) n = 1;
      space = sorvaline::text::trim(d.substr(i, n)).empty();
    }
    if (space) {
      if (i > start) words.push_back(d.substr(start, i - start));
      start = i + n;
    }
    i += n;
  }
  std::vector<std::string_view> kept;
  for (std::size_t w = 0; w < words.size(); ++w) {
    if (w == 0 && words[w].back() == ',') continue;
    if (words[w].front() == '+' || words[w].front() == '-') continue;
    kept.push_back(words[w]);
  }
  std::string out;
  for (auto w : kept) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  if (out.size() > 26) out = std::string(sorvaline::text::char_prefix(out, 26));
  return out;
}

namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

long number(std::string_view s) {
  long n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

unsigned month_of(std::string_view w) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  if (w.size() < 3) return 0;
  std::string low;
  for (char c : w.substr(0, 3)) low += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  for (unsigned i = 0; i < 12; ++i)
    if (low == kMonths[i]) return i + 1;
  return 0;
}

// Minutes east of UTC of a zone word; nothing when the word is no zone.
std::optional<long> zone_minutes(std::string_view w) {
  if (w.size() == 5 && (w[0] == '+' || w[0] == '-') && all_digits(w.substr(1))) {
    const long v = number(w.substr(1, 2)) * 60 + number(w.substr(3, 2));
    return w[0] == '-' ? -v : v;
  }
  static constexpr std::pair<const char*, long> kNames[] = {
      {"UT", 0},        {"UTC", 0},       {"GMT", 0},       {"Z", 0},         {"EST", -300}, {"EDT", -240},
      {"CST", -360},    {"CDT", -300},    {"MST", -420},    {"MDT", -360},    {"PST", -480}, {"PDT", -420}};
  for (const auto& [name, minutes] : kNames)
    if (w == name) return minutes;
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> date_secs(std::string_view date) {
  // Words split at blanks, commas and the dashes of the program's own form
  // (a zone's sign is kept: it starts a word).
  std::vector<std::string_view> words;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= date.size(); ++i) {
    const char c = i < date.size() ? date[i] : ' ';
    const bool cut = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == '"' ||
                     (c == '-' && i > start);
    if (!cut) continue;
    if (i > start) words.push_back(date.substr(start, i - start));
    start = i + 1;
  }
  long day = -1, year = -1, hh = 0, mm = 0, ss = 0, zone = 0;
  unsigned month = 0;
  for (std::string_view w : words) {
    if (w.front() == '(') break;  // a zone comment ends the date
    if (auto z = zone_minutes(w); z && (day >= 0 || month)) {
      zone = *z;
    } else if (w.find(':') != std::string_view::npos) {
      const std::size_t a = w.find(':'), b = w.find(':', a + 1);
      const std::string_view h = w.substr(0, a), m = w.substr(a + 1, b == std::string_view::npos ? b : b - a - 1);
      const std::string_view s = b == std::string_view::npos ? std::string_view("0") : w.substr(b + 1);
      if (!all_digits(h) || !all_digits(m) || !all_digits(s) || h.size() > 2 || m.size() > 2 || s.size() > 2)
        return std::nullopt;
      hh = number(h), mm = number(m), ss = number(s);
    } else if (all_digits(w) && w.size() <= 2 && day < 0 && !month) {
      day = number(w);
    } else if (unsigned mo = month_of(w); mo && !month) {
      month = mo;
    } else if (all_digits(w) && w.size() <= 4 && month && year < 0) {
      year = number(w);
      if (w.size() <= 2) year += year < 50 ? 2000 : 1900;
      else if (w.size() == 3) year += 1900;
      if (day < 0) return std::nullopt;
    }
  }
  if (day < 1 || day > 31 || !month || year < 0 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  return days_from_civil(year, month, static_cast<unsigned>(day)) * 86400 + hh * 3600 + mm * 60 + ss - zone * 60;
}

std::string with_certificate_advice(std::string error) {
  // The TLS layers' own words: OpenSSL's for IMAP, libcurl's for SMTP.
  static constexpr std::string_view kMarks[] = {"certificate verify failed", "SSL certificate problem",
                                                "SSL peer certificate"};
  bool untrusted = false;
  for (auto m : kMarks) untrusted = untrusted || error.find(m) != std::string::npos;
  if (!untrusted) return error;
  while (!error.empty() && (error.back() == '.' || error.back() == ' ')) error.pop_back();
  return error +
         ". This is a certificate problem: the server's certificate is not trusted on this machine. When the server "
         "uses a CA of its own, start the program with SSL_CERT_FILE set to a PEM file that holds that CA (IMAP and "
         "SMTP both trust it); otherwise check that the host name is the one on the server's certificate.";
}

std::string sending_address(const Account& a) {
  std::string_view address = sorvaline::text::trim(a.address);
  return address.empty() ? a.user : std::string(address);
}

std::string sender_line(const Account& a) {
  std::string_view name = sorvaline::text::trim(a.from_name);
  if (name.empty()) return sending_address(a);
  return std::string(name) + " <" + sending_address(a) + ">";
}

std::string guess_mime(std::string_view file_name) {
  struct Entry {
    const char* ext;
    const char* mime;
  };
  static constexpr Entry kTable[] = {
      {"md", "text/plain"},
      {"txt", "text/plain"},
      {"log", "text/plain"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"csv", "text/csv"},
      {"ics", "text/calendar"},
      {"eml", "message/rfc822"},
      {"pdf", "application/pdf"},
      {"xml", "application/xml"},
      {"json", "application/json"},
      {"zip", "application/zip"},
      {"gz", "application/gzip"},
      {"tgz", "application/gzip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"doc", "application/msword"},
      {"xls", "application/vnd.ms-excel"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
  };
  std::size_t dot = file_name.rfind('.');
  std::string ext = sorvaline::text::ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
  for (const auto& e : kTable)
    if (ext == e.ext) return e.mime;
  return "application/octet-stream";
}

std::string header_clean(std::string_view value) {
  // Read as UTF-8 first, so a C1 control is one code point, never a byte
  // inside another character.
  const std::string text = base::utf8_lossy(value);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = base::utf8_decode(text, i, cp, bad);
    if (len == 0) {  // not reached after utf8_lossy; skip the bytes all the same
      i += bad ? bad : 1;
      continue;
    }
    if (cp == '\r' || cp == '\n' || cp == '\t') out += ' ';
    else if (!(cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f))) out.append(text, i, len);
    i += len;
  }
  return out;
}

std::string file_name_clean(std::string_view name) {
  std::string out = header_clean(name);
  std::erase_if(out, [](char c) { return c == '"' || c == '\\'; });
  return out;
}

}  // namespace mail
