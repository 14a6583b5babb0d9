/*
 * Turns one fetched IMAP message into a Prepped and later into the JSON text of its record.
 * prep_message fills what the envelope, flags and body supply and leaves the rule, findings and
 * verdict empty. prepare() then works on those and calls record_body_into, which writes whatever
 * they hold at that moment. A missing envelope or body gives empty values, not an error.
 */
#include "prepped.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "sorvaline/sync/account_sync.h"
#include "sorvaline/sync/actions.h"
#include "sorvaline/sync/folder_plan.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "core/json_write.h"

namespace sorvaline::sync::detail {

bool is_recent(std::string_view flag) { return base::ascii_iequals(flag, "\\recent"); }

std::string envelope_subject(const imap::Envelope& e) { return e.subject ? decode_subject(*e.subject) : ""; }

// Only the two ends are trimmed; a quote or backslash inside stays. settle_earlier compares this
// text with the stored date, so a change to the trimming would make earlier records look like
// different messages.
std::string envelope_date(const imap::Envelope& e) {
  if (!e.date) return "";
  std::string date = base::utf8_lossy(*e.date);
  auto trim = [](char c) { return c == '\\' || c == '"'; };
  std::size_t b = 0, en = date.size();
  while (b < en && trim(date[b])) ++b;
  while (en > b && trim(date[en - 1])) --en;
  return date.substr(b, en - b);
}

Prepped prep_message(imap::FetchData&& d, uint8_t plane, const SourceFolder& src) {
  Prepped p;
  p.uid = d.uid.value_or(0);
  p.plane = plane;
  p.folder = src.folder;
  p.src = src;
  if (d.envelope) {
    const auto& e = *d.envelope;
    p.subject = envelope_subject(e);
    std::string from;
    for (const auto& a : e.from) {
      if (!from.empty()) from += ", ";
      std::string mbox = base::utf8_lossy(a.mailbox.value_or(""));
      std::string host = base::utf8_lossy(a.host.value_or(""));
      from += host.empty() ? mbox : mbox + "@" + host;
    }
    p.from = std::move(from);
    p.date = envelope_date(e);
  }
  if (d.flags)
    for (const auto& f : *d.flags)
      if (!is_recent(f)) p.flags.push_back(flag_text(f));
  if (d.body) {
    p.bytes = d.body->size();
    std::string_view raw(*d.body);
    // Only the translation is capped: a body of 600000 bytes keeps bytes = 600000 but has just its
    // first 524288 translated. The full length matters because settle_earlier compares a stored
    // size with the server's RFC822.SIZE.
    p.translated = translator::translate(raw.substr(0, std::min(raw.size(), kTranslateBytes)));
  } else {
    p.translated = translator::translate("");
  }
  return p;
}

std::string record_body(const Prepped& p, const std::string& account) {
  std::string out;
  record_body_into(out, p, account);
  return out;
}

void record_body_into(std::string& out, const Prepped& p, const std::string& account) {
  nlohmann::json j = translator::translated_head_json(p.translated);
  namespace key = docs::msg_key;
  j[key::kBytes] = p.bytes;
  j[key::kDate] = p.date;
  j[key::kFlags] = p.flags;
  j[key::kFrom] = p.from;
  nlohmann::json scan = nlohmann::json::array();
  for (const auto& f : p.findings) scan.push_back(f.to_json());
  j[key::kScan] = std::move(scan);
  if (p.verdict) {
    nlohmann::json v;
    // Three decimals are kept: 0.98765 becomes 987.65, rounds to 988 and is stored as 0.988.
    v[docs::spam_key::kScore] = std::round(p.verdict->score * 1000.0) / 1000.0;
    v[docs::spam_key::kSource] = p.verdict->source;
    j[key::kSpam] = std::move(v);
  } else {
    j[key::kSpam] = nullptr;
  }
  j[key::kSubject] = p.subject;
  j[key::kUid] = p.uid;
  put_source(j, p.src, account);
  // The two largest members are escaped straight from the message.
  const std::pair<std::string_view, std::string_view> bodies[] = {{key::kHtml, p.translated.html},
                                                                  {key::kText, p.translated.text}};
  core::dump_object_into(out, j, bodies);
}

}  // namespace sorvaline::sync::detail
