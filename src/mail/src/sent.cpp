/*
 * Writes messages that the client makes itself, copies of sent mail and notices, into folders of
 * the store. Both paths first settle the target folder, then build the JSON from local_message,
 * add a header object and hand it to put_message, which takes the next seat. A sent copy goes to
 * the account's server Sent folder when the folder table names one, otherwise to a local Sent
 * folder.
 */
#include "mail/sent.h"

#include "mail/actions.h"

#include <chrono>
#include <cstdio>

#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {

using sorvaline::text::ascii_iequals;
using sorvaline::text::ascii_lower;
using sorvaline::text::trim;

namespace {


// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero from 1970-01-01 to 0000-03-01. Years counted from March put the leap day last,
  // which keeps the month arithmetic regular. Day 0 becomes 719468: era 4, day 135080 of the era,
  // year 369 of it, day 306 of that year, which comes out as 1 January 1970.
  z += 719468;
  // Division truncates toward zero, so negative days are shifted first to get the floor; doe then
  // stays within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so the calendar year is one
  // higher.
  if (m <= 2) ++y;
}

std::string_view last_segment(std::string_view name) {
  std::size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

std::string text_of(const json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

core::Result<Czyx> put_message(atrest::AtRest& store, std::uint8_t z, const json& body, const std::string& title) {
  // An empty result from seat_at means the folder is full, and nothing has been written by then.
  auto at = seat_at(z, next_seat(store, z));
  if (!at) return core::fail("the folder has no free seat left");
  CORE_TRY(sorvaline::docs::put_page(store, *at, title, kMessageKind, compact(body)));
  return *at;
}

// The keys every message the client writes itself carries: a local, seen
// plain-text message with no server uid.
json local_message(const std::string& from, const std::string& subject, const std::string& text,
                   const std::string& date) {
  json j = json::object();
  j[msg_key::kAttachments] = json::array();
  j[msg_key::kBytes] = text.size();
  j[msg_key::kContentType] = "text/plain";
  j[msg_key::kDate] = date;
  j[msg_key::kFlags] = json::array({"\\Seen"});
  j[msg_key::kFrom] = from;
  j[msg_key::kHtml] = "";
  j[msg_key::kSubject] = subject;
  j[msg_key::kText] = text;
  // The uid 0 marks a message that has no counterpart on a server.
  j[msg_key::kUid] = 0;
  return j;
}

}  // namespace

std::string imap_date(std::uint64_t secs) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::int64_t y = 0;
  unsigned m = 1, d = 1;
  civil_from_days(static_cast<std::int64_t>(secs / 86400), y, m, d);
  const auto s = static_cast<unsigned>(secs % 86400);
  char buf[48];
  // The time is UTC, hence the fixed zone: 86399 gives "01-Jan-1970 23:59:59 +0000".
  std::snprintf(buf, sizeof buf, "%02u-%s-%04lld %02u:%02u:%02u +0000", d, kMonths[m - 1],
                static_cast<long long>(y), s / 3600, s / 60 % 60, s % 60);
  return buf;
}

std::string imap_now() { return imap_date(sorvaline::docs::now_secs()); }

std::optional<std::uint8_t> server_sent_for(const atrest::AtRest& store, std::string_view account_id) {
  // An unreadable table names none; the local Sent folder's writer then
  // refuses with its error.
  for (const auto& r : folder_table_rows(store).value_or({})) {
    if (!r.is_object()) continue;
    auto acct = r.find(folder_key::kAccount);
    if (acct == r.end() || !acct->is_string() || acct->get_ref<const std::string&>() != account_id) continue;
    std::vector<std::string> attrs;
    if (auto a = r.find(folder_key::kAttrs); a != r.end() && a->is_array())
      for (const auto& v : *a)
        if (v.is_string()) attrs.push_back(v.get<std::string>());
    if (is_local(attrs)) continue;
    // Matches "sent" in any case, but just in the last path segment: "INBOX/Sent Items" qualifies,
    // "Sent/2024" does not.
    if (ascii_lower(last_segment(text_of(r, folder_key::kName))).find("sent") == std::string::npos) continue;
    auto idx = r.find(folder_key::kIndex);
    // The first such row decides; one without a usable index means none.
    if (idx == r.end() || !idx->is_number_integer() || idx->get<std::int64_t>() < 1 || idx->get<std::int64_t>() > 254)
      return std::nullopt;
    // The range check above makes this narrowing lossless.
    return static_cast<std::uint8_t>(idx->get<std::int64_t>());
  }
  return std::nullopt;
}

core::Result<Czyx> save_sent_copy(atrest::AtRest& store, const SentCopy& copy, const Account& account) {
  std::uint8_t z = 0;
  if (auto server = server_sent_for(store, account.id)) {
    z = *server;
  } else {
    std::string label(trim(account_label(account)));
    // With two or more accounts the label keeps their local Sent folders apart, as in "Sent
    // (ann)"; a blank label falls back to plain "Sent".
    std::string name = accounts(store).size() >= 2 && !label.empty() ? "Sent (" + label + ")" : "Sent";
    auto local = ensure_local(store, name);
    if (!local) return local.take_error();
    z = *local;
  }
  const std::string date = imap_now();
  json j = local_message(copy.from, copy.subject, copy.text, date);
  // Replaces the empty list that local_message set.
  j[msg_key::kAttachments] = copy.attachments;
  if (!copy.kept.empty()) j[kKeptPartsKey] = kept_parts_json(copy.kept);
  json headers = json::object();
  // Blank values get no header key, so a message without Cc has no "cc" entry.
  auto put = [&](const char* key, const std::string& value) {
    if (!trim(value).empty()) headers[key] = value;
  };
  put("from", copy.from);
  put("to", copy.to);
  put("cc", copy.cc);
  put("subject", copy.subject);
  put("reply-to", copy.reply_to);
  put("date", date);
  put("message-id", copy.message_id);
  j[msg_key::kHeaders] = std::move(headers);
  const std::string title = trim(copy.subject).empty() ? "(no subject)" : copy.subject;
  return put_message(store, z, j, title);
}

core::Result<Czyx> save_notice(atrest::AtRest& store, std::string_view account_key, const std::string& sender,
                               const std::string& subject, const std::string& text) {
  std::string_view key = trim(account_key);
  std::string id(key);
  auto all = accounts(store);
  bool exact = false;
  for (const auto& a : all)
    if (a.id == key) exact = true;
  // The loose match by id, label or name runs after the exact one has failed, so an account's own
  // id wins over another account's similar name. The first loose match in list order is taken;
  // with none, the trimmed key itself goes on to ensure_account_inbox.
  if (!exact)
    for (const auto& a : all)
      if (ascii_iequals(a.id, key) || ascii_iequals(account_label(a), key) || ascii_iequals(a.name, key)) {
        id = a.id;
        break;
      }
  auto z = ensure_account_inbox(store, id);
  if (!z) return z.take_error();
  const std::string date = imap_now();
  json j = local_message(sender, subject, text, date);
  json headers = json::object();
  headers["date"] = date;
  headers["from"] = sender;
  headers["subject"] = subject;
  j[msg_key::kHeaders] = std::move(headers);
  return put_message(store, *z, j, subject);
}

}  // namespace mail
