/*
 * Imports an mbox or .eml file into a folder plane of the store. The file is split into messages,
 * a target plane is chosen, and each message that passes the checks is translated to a JSON record
 * and written to the next free seat with the next uid. A digest of the message's bytes goes into
 * the record, and a later import reads it back to recognise what the folder already holds.
 * Messages passed over are counted by reason, and the store is flushed once after the loop.
 */
#include "mail/import.h"

#include <set>

#include "core/crypto/bytes.h"
#include "core/crypto/hash.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "mail/messages.h"
#include "mail/records.h"
#include "sorvaline/records.h"
#include "sorvaline/text.h"

namespace mail {

namespace {

bool only(std::string_view s, std::string_view set) { return s.find_first_not_of(set) == std::string_view::npos; }

// Asks for at least one character after "From ". The size test also guards compare, which throws
// when the position lies past the end.
bool separator_at(std::string_view file, std::size_t pos) {
  return file.size() > pos + 5 && file.compare(pos, 5, "From ") == 0;
}

}  // namespace

// Returns views into the file, so its buffer must outlive them. A separator counts at the start of
// a line, with no blank line needed before it, and text ahead of the first one is dropped. "From
// a\nX\nFrom b\nY" gives "X\n" and "Y".
std::vector<std::string_view> split_messages(std::string_view file) {
  std::vector<std::size_t> seps;
  if (separator_at(file, 0)) seps.push_back(0);
  for (std::size_t lf = file.find('\n'); lf != std::string_view::npos; lf = file.find('\n', lf + 1))
    if (separator_at(file, lf + 1)) seps.push_back(lf + 1);
  std::vector<std::string_view> out;
  if (seps.empty()) {
    // With no separator the whole file is one message, unless it holds nothing but line breaks.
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

std::string mbox_unquote(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  std::size_t pos = 0;
  while (pos < msg.size()) {
    std::size_t lf = msg.find('\n', pos);
    // The line feed stays with its line, so joining the lines keeps the endings as they were, also
    // for a last line without one.
    std::size_t end = lf == std::string_view::npos ? msg.size() : lf + 1;
    std::string_view line = msg.substr(pos, end - pos);
    // 0 means the line is not quoted; npos means it consists of marks alone.
    std::size_t marks = line.find_first_not_of('>');
    // ">From " and ">>From " lose one mark; any other line stays as written.
    if (marks != 0 && marks != std::string_view::npos && line.compare(marks, 5, "From ") == 0) line.remove_prefix(1);
    out += line;
    pos = end;
  }
  return out;
}

// The data pointers can be compared because the views point into the file: behind a separator
// line, even a single message starts further on than the file does.
std::vector<std::string> file_messages(std::string_view file) {
  auto views = split_messages(file);
  // A single message that starts with no separator line is an .eml file,
  // which no mbox writer quoted.
  const bool mbox = !(views.size() == 1 && views.front().data() == file.data());
  std::vector<std::string> out;
  out.reserve(views.size());
  for (auto v : views) out.push_back(mbox ? mbox_unquote(v) : std::string(v));
  return out;
}

// The first header of that name wins, and a missing one gives an empty string.
std::string header_of(const sorvaline::translator::HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (sorvaline::text::ascii_iequals(k, name)) return std::string(sorvaline::text::trim(v));
  return {};
}

core::Result<std::uint8_t> imported_folder_z(atrest::AtRest& store) {
  // Read first so that an unreadable table is reported: folder_z would only say the folder is
  // missing, and a second one would be added.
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

std::string raw_digest(std::string_view raw) {
  auto d = core::crypto::sha256(atrest::view(raw));
  return core::crypto::hex_encode(core::crypto::ByteView(d.data(), d.size()));
}

namespace {

// The message id and digest travel beside the finished body, so the duplicate check need not parse
// it again.
struct Imported {
  std::string body, title, message_id, digest;
};

Imported imported(std::string_view raw, std::uint64_t uid) {
  auto t = sorvaline::translator::translate(raw);
  json rec = sorvaline::translator::translated_json(t);
  rec.erase(msg_key::kAttachmentInfo);
  // The attachments' bytes stay with the message (sealed with its record),
  // so the reader opens them as it opens those of synced mail.
  if (!t.attachments.empty())
    if (auto parts = sorvaline::translator::collect_parts(raw); parts && !parts->empty())
      rec[kKeptPartsKey] = kept_parts_json(*parts);
  std::string digest = raw_digest(raw);
  // held_keys looks for this field; a record without it is never taken for a duplicate.
  rec[msg_key::kRawSha256] = digest;
  rec[msg_key::kUid] = uid;
  rec[msg_key::kFrom] = header_of(t.headers, "From");
  rec[msg_key::kSubject] = header_of(t.headers, "Subject");
  rec[msg_key::kDate] = header_of(t.headers, "Date");
  rec[msg_key::kFlags] = json::array({"Seen"});
  rec[msg_key::kBytes] = raw.size();
  rec[msg_key::kSpam] = nullptr;
  std::string subject = rec[msg_key::kSubject].get<std::string>();
  std::string title = sorvaline::text::trim(subject).empty() ? "(imported message)" : subject;
  return {compact(rec), title, header_of(t.headers, "Message-ID"), std::move(digest)};
}

}  // namespace

std::pair<std::string, std::string> imported_record(std::string_view raw, std::uint64_t uid) {
  auto r = imported(raw, uid);
  return {std::move(r.body), std::move(r.title)};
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
    // Without a choice, this adds the "Imported" folder if the table has none.
    auto found = imported_folder_z(store);
    if (!found) return found.take_error();
    z = *found;
  }
  auto table = folder_table_rows(store);
  if (!table) return table.take_error();
  for (const auto& row : *table) {
    auto r = folder_row_from_json(row);
    // Only a server row with this index redirects the import. A local row, or an index no row has,
    // leaves the chosen plane as it is.
    if (!r || r->index != z || is_local(r->attrs)) continue;
    redirected_from = r->name;
    if (sorvaline::text::trim(r->account).empty()) return ensure_local(store, "Imported");
    return ensure_account_local(store, r->account, "Imported");
  }
  return z;
}

// What tells one imported message from another in a plane: its
// Message-ID and the digest of its bytes. Records without a digest (synced
// mail, older imports) match nothing.
std::string same_key(std::string_view message_id, std::string_view digest) {
  // The line feed keeps the two parts from running together: "ab" with "c" must differ from "a"
  // with "bc".
  return std::string(message_id) + '\n' + std::string(digest);
}

std::set<std::string> held_keys(const atrest::AtRest& store, std::uint8_t z) {
  std::set<std::string> out;
  for (const auto& at : store.keys()) {
    if (at.c != 70 || at.z != z || (at.y == 0 && at.x == 0)) continue;
    auto rec = store.get_record(at);
    if (!rec) continue;
    json body = json::parse(atrest::to_string(rec->second), nullptr, false);
    if (!body.is_object()) continue;
    auto digest = body.find(msg_key::kRawSha256);
    if (digest == body.end() || !digest->is_string()) continue;
    // Stays empty without a message-id header, just as header_of gives an empty id for such a
    // message, so the two can still match by digest.
    std::string mid;
    if (auto h = body.find(msg_key::kHeaders); h != body.end() && h->is_object())
      if (auto m = h->find("message-id"); m != h->end() && m->is_string()) mid = sorvaline::text::trim(m->get<std::string>());
    out.insert(same_key(mid, digest->get<std::string>()));
  }
  return out;
}

}  // namespace

// Messages written before a failure stay in the store, so the note has to say how many there are.
std::string import_failure_note(const std::string& failure, std::uint64_t kept) {
  return "import failed: " + failure + " \xE2\x80\x94 " +
         (kept == 0 ? std::string("no message of this upload was kept.")
                    : std::to_string(kept) + " message(s) of this upload were kept in the store.");
}

// Failures come back in two ways. If no target is found or the flush fails, the result is an
// error; if a single write fails, the result is an outcome with its failure set and the messages
// written so far counted.
core::Result<ImportOutcome> import_messages(atrest::AtRest& store, std::string_view file, const ImportOptions& opts) {
  auto msgs = file_messages(file);
  if (msgs.empty()) return core::fail("the file holds no messages");
  ImportOutcome out;
  auto z = import_target(store, opts, out.redirected_from);
  if (!z) return z.take_error();
  out.z = *z;

  std::uint32_t seat = next_seat(store, out.z);
  std::uint64_t uid = 0;
  if (opts.highest_uid) {
    // A caller that supplies the highest uid saves the scan below, which looks up the uid of each
    // record in the plane.
    uid = opts.highest_uid(out.z);
  } else {
    for (const auto& at : store.keys())
      if (at.c == 70 && at.z == out.z)
        if (auto u = msg_uid(store, at)) uid = std::max<std::uint64_t>(uid, *u);
  }
  // New uids start one above the highest, so a scanned plane without uids starts at 1.
  ++uid;
  const std::set<std::string> held = held_keys(store, out.z);

  for (const std::string& raw : msgs) {
    if (std::chrono::steady_clock::now() >= opts.deadline) {
      // The loop runs on after the deadline just to count, so the outcome tells how many messages
      // were left out.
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
    // Translation comes before the duplicate check because that check needs the message id.
    auto [body, title, message_id, digest] = imported(raw, uid);
    // Only what the folder held before this file: a file that holds one
    // message twice keeps both, as it always did.
    if (held.count(same_key(message_id, digest))) {
      ++out.skipped_same;
      continue;
    }
    if (auto st = sorvaline::docs::put_page(store, *at, title, kMessageKind, body); !st) {
      out.failure = st.error();
      return out;
    }
    // Seat and uid move on only after a write, so skipped messages leave no gaps: if seat 10 with
    // uid 41 is written and the next message is a duplicate, the one after gets seat 11 and uid
    // 42.
    ++out.written;
    ++seat;
    ++uid;
  }
  auto st = store.flush();
  if (!st) return core::fail("flush failed: " + st.error().display());
  return out;
}

}  // namespace mail
