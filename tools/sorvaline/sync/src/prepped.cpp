#include "prepped.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "sorvaline/sync/account_sync.h"
#include "sorvaline/sync/actions.h"
#include "sorvaline/sync/folder_plan.h"

namespace sorvaline::sync::detail {

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  const std::string bad = "\xEF\xBF\xBD";
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) ok = false;
    if (ok && len > 1) {
      uint32_t cp = c & (0xFF >> (len + 1));
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        ok = false;
    }
    if (!ok) {
      out += bad;
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

bool is_recent(std::string_view flag) {
  static constexpr std::string_view kRecent = "\\recent";
  if (flag.size() != kRecent.size()) return false;
  for (std::size_t i = 0; i < flag.size(); ++i) {
    char c = flag[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kRecent[i]) return false;
  }
  return true;
}

Prepped prep_message(imap::FetchData&& d, uint8_t plane, const SourceFolder& src) {
  Prepped p;
  p.uid = d.uid.value_or(0);
  p.plane = plane;
  p.folder = src.folder;
  p.src = src;
  if (d.envelope) {
    const auto& e = *d.envelope;
    if (e.subject) p.subject = decode_subject(*e.subject);
    std::string from;
    for (const auto& a : e.from) {
      if (!from.empty()) from += ", ";
      std::string mbox = lossy_utf8(a.mailbox.value_or(""));
      std::string host = lossy_utf8(a.host.value_or(""));
      from += host.empty() ? mbox : mbox + "@" + host;
    }
    p.from = std::move(from);
    if (e.date) {
      std::string date = lossy_utf8(*e.date);
      auto trim = [](char c) { return c == '\\' || c == '"'; };
      std::size_t b = 0, en = date.size();
      while (b < en && trim(date[b])) ++b;
      while (en > b && trim(date[en - 1])) --en;
      p.date = date.substr(b, en - b);
    }
  }
  if (d.flags)
    for (const auto& f : *d.flags)
      if (!is_recent(f)) p.flags.push_back(flag_text(f));
  if (d.body) {
    p.bytes = d.body->size();
    std::string_view raw(*d.body);
    p.translated = translator::translate(raw.substr(0, std::min(raw.size(), kTranslateBytes)));
  } else {
    p.translated = translator::translate("");
  }
  return p;
}

std::string record_body(const Prepped& p, const std::string& account) {
  nlohmann::json j = translator::translated_json(p.translated);
  j["bytes"] = p.bytes;
  j["date"] = p.date;
  j["flags"] = p.flags;
  j["from"] = p.from;
  nlohmann::json scan = nlohmann::json::array();
  for (const auto& f : p.findings) scan.push_back(f.to_json());
  j["scan"] = std::move(scan);
  if (p.verdict) {
    nlohmann::json v;
    v["score"] = std::round(p.verdict->score * 1000.0) / 1000.0;
    v["source"] = p.verdict->source;
    j["spam"] = std::move(v);
  } else {
    j["spam"] = nullptr;
  }
  j["subject"] = p.subject;
  j["uid"] = p.uid;
  put_source(j, p.src, account);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sorvaline::sync::detail
