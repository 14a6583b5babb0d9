/*
 * Carries out the two modes that print what an opened store holds. list_cmd writes folders with
 * their messages, then accounts, then rules; it reports unreadable records within that output and
 * still returns success. dump_cmd prints a single record and returns a failure status when it
 * cannot. The folder section first gathers the mail records into one Plane per z value, then joins
 * those with the rows of the folder table.
 */
#include <map>
#include <ostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "sorvaline/cli.h"
#include "sorvaline/engine_docs.h"
#include "sorvaline/json_scan.h"
#include "sorvaline/mail_keys.h"
#include "sorvaline/stored_message.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"
#include "base/debug_form.h"

namespace sorvaline {
namespace {

using nlohmann::json;

// The JSON library keeps signed and unsigned integers as separate kinds, so both are tried. A
// negative number, a fraction or a text gives nothing, and callers then keep their default.
std::optional<std::uint64_t> unsigned_of(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// A value that is not text, such as a number, gives the fallback just as a missing key does.
std::string string_or(const json& obj, const char* key, const char* fallback) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// What the scan gathered from the mail records that share one z. subjects also takes the lines
// about damaged records, and a record without a usable subject adds none, so its size can differ
// from messages.
struct Plane {
  std::uint64_t messages = 0;
  std::vector<std::string> subjects;
  std::uint64_t damaged = 0;
};

// A document that is there but cannot be read is said to be so ("{what}
// at C damaged — ..."), never shown as if there were none.
bool said_unreadable(const atrest::AtRest& store, const tovucoords::Czyx& at, const char* what, std::ostream& out) {
  // An absent record still counts as ok and returns false, so the caller goes on to its own "none"
  // text; true means the line has been printed.
  auto got = store.read(at);
  if (got.ok()) return false;
  out << what << " at " << sync::coord_str(at) << " " << atrest::unreadable_text(got.failure()) << "\n";
  return true;
}

void print_folders(const atrest::AtRest& store, std::ostream& out) {
  auto table = docs::read_json(store, sync::kFolderTableAt);
  std::map<std::uint8_t, Plane> planes;
  std::uint64_t total = 0, read = 0, damaged = 0;
  for (const auto& at : store.keys()) {
    // Records with z 0 are left out of the counts as well as the planes.
    if (at.c != sync::kMailPlane || at.z == 0) continue;
    Plane& p = planes[at.z];
    ++p.messages;
    ++total;
    auto got = store.read(at);
    if (!got.ok()) {
      // Listed and counted, with what is wrong, never left out.
      ++p.damaged;
      ++damaged;
      p.subjects.emplace_back(sync::coord_str(at) + " " + atrest::unreadable_text(got.failure()));
      continue;
    }
    // A listed key that yields no record stays in total but not in read.
    if (!got->has_value()) continue;
    const atrest::Record& rec = **got;
    ++read;
    // Only the subject is printed, so only the subject is parsed.
    std::string_view body(reinterpret_cast<const char*>(rec.body.data()), rec.body.size());
    std::optional<std::string> subject;
    // Parsing runs without exceptions: a malformed value comes back as a discarded one, which is
    // not a string and so leaves no subject. The body view points into got, so it must not outlive
    // this pass of the loop.
    bool ok = docs::for_each_member(body, [&](std::string_view key, std::string_view raw) {
      if (!docs::key_is(key, docs::msg_key::kSubject)) return;
      auto v = json::parse(raw, nullptr, false);
      subject = v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
    });
    // A body that fails the scan prints no subject, yet it was already counted in read above.
    if (ok && subject) p.subjects.emplace_back(text::char_prefix(*subject, 60));
  }

  // The order matters: said_unreadable runs only when there is no table, and when it prints
  // nothing the next branch reports the table as missing. A table that is no array, or an empty
  // one, ends there too.
  if (!table && said_unreadable(store, sync::kFolderTableAt, "folder table", out)) {
    // The messages are still counted below.
  } else if (!table || !table->is_array() || table->empty()) {
    out << "(no folder table in the store)\n";
  } else {
    for (const auto& row : *table) {
      // A row without a usable index keeps z 0, and as the scan skipped z 0 it shows 0 messages.
      std::uint8_t z = 0;
      std::string name = "?";
      if (row.is_object()) {
        if (auto it = row.find(docs::folder_key::kIndex); it != row.end())
          if (auto n = unsigned_of(*it)) z = static_cast<std::uint8_t>(*n);
        name = string_or(row, docs::folder_key::kName, "?");
      }
      // count is asked first because operator[] alone would insert an empty plane for a folder
      // without records.
      const Plane* p = planes.count(z) ? &planes[z] : nullptr;
      out << text::pad_right(name, 24) << " z=" << text::pad_right(std::to_string(z), 3) << " "
          << text::pad_right(std::to_string(p ? p->messages : 0), 4) << " message(s)\n";
      if (p)
        for (const auto& s : p->subjects) out << "    \xc2\xb7 " << s << "\n";
    }
  }
  out << "store: " << total << " record(s) in the mail class; " << read
      << " body/bodies re-read and parsed\n";
  if (damaged > 0) out << "store: " << damaged << " record(s) damaged or unreadable, listed above\n";
}

void print_accounts(const atrest::AtRest& store, std::ostream& out) {
  // Checked first, since an unreadable document would otherwise end up as "none configured" below.
  if (said_unreadable(store, sync::kAccountsAt, "accounts", out)) return;
  auto doc = docs::read_json(store, sync::kAccountsAt);
  // Points into doc, so doc has to stay alive and unchanged until the loop is done.
  const json* list = nullptr;
  if (doc && doc->is_object())
    if (auto it = doc->find(docs::doc_key::kAccounts); it != doc->end() && it->is_array() && !it->empty())
      list = &*it;
  if (!list) {
    out << "accounts: none configured\n";
    return;
  }
  namespace key = docs::account_key;
  for (const auto& a : *list) {
    if (!a.is_object()) continue;
    // Shown as stored: the port unclamped and a missing text as "?".
    std::uint64_t port = 993;
    if (auto it = a.find(key::kPort); it != a.end())
      if (auto n = unsigned_of(*it)) port = *n;
    bool tls_off = !docs::account_fields(a).tls;
    out << "account " << text::pad_right(string_or(a, key::kName, "?"), 16) << " "
        << string_or(a, key::kHost, "?") << ":" << port << " as " << string_or(a, key::kUser, "?")
        << " (TLS " << (tls_off ? "off" : "on") << ")\n";
  }
}

void print_rules(const atrest::AtRest& store, std::ostream& out) {
  if (said_unreadable(store, sync::kRulesAt, "rules", out)) return;
  auto rules = sync::rules(store);
  if (rules.empty()) {
    out << "rules: none configured \xe2\x80\x94 the newsletter default still files list mail\n";
    return;
  }
  // Rules are numbered from 1 in the order sync::rules returns them.
  for (std::size_t n = 0; n < rules.size(); ++n) {
    const auto& r = rules[n];
    out << "rule " << n + 1 << ": " << (r.enabled ? "" : "(off) ") << "if " << r.field << " "
        << r.mode << " " << text::debug_quote(r.pattern) << " -> " << r.folder << "\n";
  }
}

}  // namespace

int list_cmd(const atrest::AtRest& store, std::ostream& out) {
  print_folders(store, out);
  print_accounts(store, out);
  print_rules(store, out);
  out.flush();
  return kExitOk;
}

// Failures go to io.err and leave io.out untouched. Text that is no coordinate returns
// kExitBadInput before the store is read; an unreadable record and an absent one both return
// kExitFailed, told apart by their message.
int dump_cmd(const atrest::AtRest& store, const std::string& coord, Io& io) {
  auto at = sync::parse_coord(coord);
  if (!at) {
    io.err << "bad coordinate " << text::debug_quote(coord) << ": " << at.error() << "\n";
    return kExitBadInput;
  }
  auto got = store.read(*at);
  if (!got.ok()) {
    io.err << "record at " << coord << " " << atrest::unreadable_text(got.failure()) << "\n";
    return kExitFailed;
  }
  if (!got->has_value()) {
    io.err << "no record at " << coord << "\n";
    return kExitFailed;
  }
  // Header and body are moved out of got, so the record in it must not be used after this.
  std::optional<std::pair<tovucoords::TovuHeader, atrest::Bytes>> rec{
      std::in_place, std::move((*got)->header), std::move((*got)->body)};
  const auto& h = rec->first;
  // A size of 120 prints as Some(120) and a missing one as None. The body goes through a lossy
  // UTF-8 conversion, so bytes that are not valid text are not reproduced exactly.
  io.out << "title: " << base::debug_opt(h.title) << "\n"
         << "doc_type: " << base::debug_opt(h.doc_type) << "\n"
         << "size_bytes: "
         << (h.size_bytes ? "Some(" + std::to_string(*h.size_bytes) + ")" : std::string("None"))
         << "\n"
         << text::lossy_utf8(atrest::to_string(rec->second)) << "\n";
  io.out.flush();
  return kExitOk;
}

}  // namespace sorvaline
