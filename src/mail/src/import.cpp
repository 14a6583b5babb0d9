#include "mail/import.h"

#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/records.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {

namespace {

bool only(std::string_view s, std::string_view set) { return s.find_first_not_of(set) == std::string_view::npos; }

bool separator_at(std::string_view file, std::size_t pos) {
  return file.size() > pos + 5 && file.compare(pos, 5, "From ") == 0;
}

}  // namespace

std::vector<std::string_view> split_messages(std::string_view file) {
  std::vector<std::size_t> seps;
  if (separator_at(file, 0)) seps.push_back(0);
  for (std::size_t lf = file.find('\n'); lf != std::string_view::npos; lf = file.find('\n', lf + 1))
    if (separator_at(file, lf + 1)) seps.push_back(lf + 1);
  std::vector<std::string_view> out;
  if (seps.empty()) {
    if (!only(file, "\r\n")) out.push_back(file);
    return out;
  }
  for (std::size_t i = 0; i < seps.size(); ++i) {
    std::size_t end = i + 1 < seps.size() ? seps[i + 1] : file.size();
    std::string_view chunk = file.substr(seps[i], end - seps[i]);
    std::size_t lf = chunk.find('\n');
    if (lf == std::string_view::npos) continue;  // a lone separator line
    std::string_view msg = chunk.substr(lf + 1);
    if (msg.empty() || only(msg, " \t\n\f\r")) continue;
    out.push_back(msg);
  }
  return out;
}

std::string header_of(const sorvaline::translator::HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (sorvaline::text::ascii_iequals(k, name)) return std::string(sorvaline::text::trim(v));
  return {};
}

core::Result<std::uint8_t> imported_folder_z(atrest::AtRest& store) {
  auto table = folder_table_rows(store);
  if (!table) return table.take_error();
  if (auto z = folder_z(store, "Imported")) return *z;
  std::vector<json>& rows = *table;
  auto next = next_folder_index(rows);
  if (!next) return next.take_error();
  json row = json::object();
  row[folder_key::kAttrs] = json::array({"Local"});
  row[folder_key::kIndex] = *next;
  row[folder_key::kName] = "Imported";
  rows.push_back(std::move(row));
  auto st = write_folder_table(store, rows);
  if (!st) return st.context("folder table write failed");
  return *next;
}

std::pair<std::string, std::string> imported_record(std::string_view raw, std::uint64_t uid) {
  auto t = sorvaline::translator::translate(raw);
  json rec = sorvaline::translator::translated_json(t);
  rec.erase(msg_key::kAttachmentInfo);
  rec[msg_key::kUid] = uid;
  rec[msg_key::kFrom] = header_of(t.headers, "From");
  rec[msg_key::kSubject] = header_of(t.headers, "Subject");
  rec[msg_key::kDate] = header_of(t.headers, "Date");
  rec[msg_key::kFlags] = json::array({"Seen"});
  rec[msg_key::kBytes] = raw.size();
  rec[msg_key::kSpam] = nullptr;
  std::string subject = rec[msg_key::kSubject].get<std::string>();
  std::string title = sorvaline::text::trim(subject).empty() ? "(imported message)" : subject;
  return {compact(rec), title};
}

namespace {

// Where the messages go: the chosen plane (without a choice, "Imported")
// unless it belongs to a server folder, whose next refill would treat them
// as its own and whose uids they could collide with; then the local
// "Imported" folder of that account.
core::Result<std::uint8_t> import_target(atrest::AtRest& store, const ImportOptions& opts,
                                         std::optional<std::string>& redirected_from) {
  std::uint8_t z;
  if (opts.target) {
    z = *opts.target;
  } else {
    auto found = imported_folder_z(store);
    if (!found) return found.take_error();
    z = *found;
  }
  auto table = folder_table_rows(store);
  if (!table) return table.take_error();
  for (const auto& row : *table) {
    auto r = folder_row_from_json(row);
    if (!r || r->index != z || is_local(r->attrs)) continue;
    redirected_from = r->name;
    if (sorvaline::text::trim(r->account).empty()) return ensure_local(store, "Imported");
    return ensure_account_local(store, r->account, "Imported");
  }
  return z;
}

}  // namespace

std::string import_failure_note(const std::string& failure, std::uint64_t kept, bool unknown) {
  // The failure names the disk's error; what it leaves is not known.
  if (unknown)
    return "import failed: " + failure + " \xE2\x80\x94 this upload may be kept in part or not at all; restart the "
           "program to see which messages were kept.";
  return "import failed: " + failure + " \xE2\x80\x94 " +
         (kept == 0 ? std::string("no message of this upload was kept.")
                    : std::to_string(kept) + " message(s) of this upload were kept in the store.");
}

core::Result<ImportOutcome> import_messages(atrest::AtRest& store, std::string_view file, const ImportOptions& opts) {
  auto msgs = split_messages(file);
  if (msgs.empty()) return core::fail("the file holds no messages");
  ImportOutcome out;
  auto z = import_target(store, opts, out.redirected_from);
  if (!z) return z.take_error();
  out.z = *z;

  std::uint32_t seat = next_seat(store, out.z);
  std::uint64_t uid = 0;
  if (opts.highest_uid) {
    uid = opts.highest_uid(out.z);
  } else {
    for (const auto& at : store.keys())
      if (at.c == 70 && at.z == out.z)
        if (auto u = msg_uid(store, at)) uid = std::max<std::uint64_t>(uid, *u);
  }
  ++uid;

  for (std::string_view raw : msgs) {
    if (std::chrono::steady_clock::now() >= opts.deadline) {
      ++out.skipped_time;
      continue;
    }
    if (raw.size() > kMaxImportMessageBytes) {
      ++out.skipped_large;
      continue;
    }
    auto at = seat_at(out.z, seat);
    if (!at) {
      ++out.skipped_full;
      continue;
    }
    auto [body, title] = imported_record(raw, uid);
    if (auto st = sorvaline::docs::put_page(store, *at, title, kMessageKind, body); !st) {
      out.failure = st.error();
      break;
    }
    ++out.written;
    ++seat;
    ++uid;
  }
  // What the answer calls kept must be on disk. A sync that failed leaves
  // it unknown: the messages were written, whether they reached the disk
  // is for the next start to show.
  if (out.written == 0 && out.failure) return out;
  if (auto st = store.flush(); !st) {
    out.failure = "flush failed: " + st.error().display();
    out.unknown = true;
  }
  return out;
}

}  // namespace mail
