/*
 * Text conversions for mail: percent coding, dates for display and sorting, sender lines, MIME
 * types by file name, and cleaning of values meant for headers. The functions keep no state of
 * their own and mostly stand alone; sender_line builds on sending_address and file_name_clean on
 * header_clean.
 */
#include "mail/text.h"

#include <gmime/gmime.h>

#include <vector>

#include "base/hex.h"
#include "base/utf8.h"
#include "core/util.h"
#include "sorvaline/text.h"
#include "sorvaline/translator/gmime_init.h"

namespace mail {

std::string pct_encode(std::string_view text) { return core::pct_encode(text); }

std::string pct_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs both hex digits inside the text; otherwise the percent sign is kept as it
    // is. So "a%20b+c" gives "a b c", while "100%" and "%4" come back unchanged.
    if (text[i] == '%' && i + 2 < text.size() && base::hex_value(text[i + 1]) >= 0 && base::hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(base::hex_value(text[i + 1]) * 16 + base::hex_value(text[i + 2]));
      i += 2;
    } else if (text[i] == '+') {
      bytes += ' ';
    } else {
      bytes += text[i];
    }
  }
  // Checked after all bytes are joined, because one character may span several escapes, as in
  // "%C3%A9".
  return sorvaline::text::lossy_utf8(bytes);
}

// Shortens a Date header for lists by dropping the weekday and the zone offset: "Thu, 05 Mar 2026
// 10:00:00 +0000" becomes "05 Mar 2026 10:00:00".
std::string short_date(std::string_view date) {
  std::string_view d = sorvaline::text::trim(date);
  while (!d.empty() && d.front() == '"') d.remove_prefix(1);
  while (!d.empty() && d.back() == '"') d.remove_suffix(1);
  // Words: runs of characters between Unicode white space.
  std::vector<std::string_view> words;
  std::size_t start = 0, i = 0;
  // Runs one step past the end, where the end counts as a space, so that the last word is stored
  // too.
  while (i <= d.size()) {
    std::size_t n = 1;
    bool space = i == d.size();
    if (!space) {
      unsigned char c = static_cast<unsigned char>(d[i]);
      // The lead byte gives the character's length, so a multi-byte space is tested whole; a
      // character cut off at the end is taken as a single byte.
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
    // Stored words are not empty, so back() and front() are valid here and below.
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

std::optional<std::int64_t> date_secs(std::string_view date) {
  // GMime reads every form mail uses, obsolete zones and the program's own
  // "05-Mar-2026 …" among them.
  sorvaline::translator::ensure_gmime();
  // The C function needs a terminated string, which a string_view does not promise.
  const std::string text(date);
  GDateTime* when = g_mime_utils_header_decode_date(text.c_str());
  if (!when) return std::nullopt;
  const std::int64_t secs = g_date_time_to_unix(when);
  // The caller owns the returned GDateTime, so it is released once the seconds are read.
  g_date_time_unref(when);
  return secs;
}

std::string with_certificate_advice(std::string error) {
  // The TLS layers' own words: OpenSSL's for IMAP, libcurl's for SMTP.
  static constexpr std::string_view kMarks[] = {"certificate verify failed", "SSL certificate problem",
                                                "SSL peer certificate"};
  bool untrusted = false;
  for (auto m : kMarks) untrusted = untrusted || error.find(m) != std::string::npos;
  if (!untrusted) return error;
  while (!error.empty() && (error.back() == '.' || error.back() == ' ')) error.pop_back();
  // Trailing dots and spaces were removed so that the joined text has a single full stop.
  return error +
         ". This is a certificate problem: the server's certificate is not trusted on this machine. When the server "
         "uses a CA of its own, start the program with SSL_CERT_FILE set to a PEM file that holds that CA (IMAP and "
         "SMTP both trust it); otherwise check that the host name is the one on the server's certificate.";
}

// Falls back to the login name when the address is blank.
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
  // A name without a dot is looked up whole, so "png" gives image/png; "a.tar.gz" goes by "gz",
  // and a name ending in a dot gets the default type.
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
    // Line breaks become spaces so the value stays on one header line; "a\r\nb" gives two spaces.
    // Tab is treated alike, and other control characters are dropped.
    if (cp == '\r' || cp == '\n' || cp == '\t') out += ' ';
    else if (!(cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f))) out.append(text, i, len);
    i += len;
  }
  return out;
}

std::string file_name_clean(std::string_view name) {
  std::string out = header_clean(name);
  // Quotes and backslashes would end or escape a quoted file name. Both are ASCII, so removing
  // single bytes cannot split a UTF-8 character.
  std::erase_if(out, [](char c) { return c == '"' || c == '\\'; });
  return out;
}

}  // namespace mail
