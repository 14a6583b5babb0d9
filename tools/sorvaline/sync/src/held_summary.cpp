/*
 * Writes the match keys of the store's mail records to one sealed text and rebuilds them from it,
 * so a later run need open only the records written since. save_summary and stored_from_summary
 * are the two ends: both ask the store which coordinates changed since a write number and let
 * caught_up merge those into a list in key order. summary_text and parse_summary mirror each
 * other, so a change to the layout has to be made in both, and in kVersion. Ascending keys hold
 * throughout, as the merge relies on them. A failed check yields nothing, not a partial list.
 */
#include "held_summary.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "atrest/sidecar.h"
#include "base/utf8.h"
#include "core/crypto/random.h"
#include "sorvaline/mail_plane.h"
#include "tovustore/store_files.h"

namespace sorvaline::sync::detail {
namespace {

using json = nlohmann::json;
using tovucoords::Czyx;

constexpr int kVersion = 3;  // 3: a record's server folder names its account

// Marks the summaries this process saved, so that within one open of the
// store a later run can take one up and catch up through the journal; a
// summary left by another process is taken only at the exact number this
// open began at.
const std::string& process_nonce() {
  static const std::string nonce = [] {
    auto b = core::crypto::random_bytes(16);
    // Without random bytes the nonce stays empty, and stored_from_summary does not count an empty
    // nonce as a match, so such a process cannot claim its own summary by nonce.
    return b ? core::crypto::hex_encode(*b) : std::string();
  }();
  return nonce;
}

// A text as the record's JSON writer stores it (invalid UTF-8 replaced).
std::string as_written(const std::string& s) {
  if (base::valid_utf8(s)) return s;
  // Dumping with replacement and parsing again gives the very text a reader of the record gets
  // back, so keys built in memory compare equal to keys read from the store.
  return json::parse(json(s).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
}

json opt_number(const std::optional<uint32_t>& v) { return v ? json(*v) : json(nullptr); }

// Interns values into a table and gives their 1-based index (0 = none).
template <typename T>
class Table {
 public:
  // emplace leaves an existing entry alone, so a repeated value gets its first index back: adding
  // A, B, A gives 1, 2, 1. Index n belongs to rows()[n - 1], which is how parse_summary looks it
  // up.
  uint64_t add(const T& v) {
    auto [it, fresh] = at_.emplace(v, rows_.size() + 1);
    if (fresh) rows_.push_back(v);
    return it->second;
  }
  const std::vector<T>& rows() const { return rows_; }

 private:
  std::map<T, uint64_t> at_;
  std::vector<T> rows_;
};

using SrcRow = std::tuple<std::string, std::string, std::string, std::optional<uint32_t>, std::string>;
using OldRow = std::tuple<std::string, std::string, std::optional<uint32_t>>;

// Null is a valid "no value" and leaves ok alone; a wrong type or a number above 32 bits clears
// it. ok is never set back to true, so one flag can gather the result of many rows and be tested
// once after them.
std::optional<uint32_t> opt_u32(const json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) ok = false;
  return ok ? std::optional<uint32_t>(static_cast<uint32_t>(v.get<uint64_t>())) : std::nullopt;
}

// The pointer refers into the row and lives only as long as it does. The row must be an array
// already known to be longer than i.
const std::string* text_at(const json& row, std::size_t i) {
  return row[i].is_string() ? &row[i].get_ref<const std::string&>() : nullptr;
}

// "12,0,3" -> {12, 0, 3}; nothing unless the whole text is such a list.
std::optional<std::vector<uint64_t>> decimals(std::string_view t) {
  std::vector<uint64_t> out;
  // No numbers at all is a valid list: it is what a store without mail records produces.
  if (t.empty()) return out;
  out.reserve(t.size() / 4);
  const char* p = t.data();
  const char* end = p + t.size();
  for (;;) {
    uint64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    // Catches a missing number, as after the last comma of "12,", as well as a sign, a space or a
    // value too large for 64 bits.
    if (ec != std::errc() || next == p) return std::nullopt;
    out.push_back(v);
    if (next == end) return out;
    if (*next != ',') return std::nullopt;
    p = next + 1;
  }
}

// The comma is written before every number except the first, which is recognised by out being
// empty, so out has to start empty. The buffer has room for the 20 digits of the largest 64-bit
// value.
void put_decimal(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (!out.empty()) out += ',';
  out.append(buf, r.ptr);
}

struct Parsed {
  uint64_t seq = 0, open_seq = 0, table = 0;
  std::string nonce;
  std::vector<StoredMsg> stored;
  std::vector<FolderMark> marks;
};

// The order is the format: four texts at 0 to 3, then six numbers at 4 to 9, read back by position
// in parse_marks.
json mark_json(const FolderMark& m) {
  return json::array({m.account, m.host, m.user, m.folder, m.plane, m.window, m.uidvalidity, m.uidnext, m.messages,
                      m.highestmodseq});
}

// Marks are optional (a summary without them proves no folder unchanged);
// present, every one must be whole, or the summary is refused.
bool parse_marks(const json* arr, std::vector<FolderMark>& out) {
  if (!arr) return true;
  if (!arr->is_array()) return false;
  for (const auto& row : *arr) {
    if (!row.is_array() || row.size() != 10) return false;
    for (std::size_t i = 0; i < 4; ++i)
      if (!row[i].is_string()) return false;
    for (std::size_t i = 4; i < 10; ++i)
      if (!row[i].is_number_unsigned()) return false;
    // Four of the numbers are 32-bit fields and are refused when they do not fit, instead of being
    // cut to a value that could match another folder state. window and highestmodseq take the full
    // 64 bits.
    auto u32 = [&](std::size_t i, uint32_t& v) {
      if (row[i].get<uint64_t>() > UINT32_MAX) return false;
      v = static_cast<uint32_t>(row[i].get<uint64_t>());
      return true;
    };
    FolderMark m{row[0].get<std::string>(), row[1].get<std::string>(), row[2].get<std::string>(),
                 row[3].get<std::string>()};
    m.window = row[5].get<uint64_t>();
    m.highestmodseq = row[9].get<uint64_t>();
    if (!u32(4, m.plane) || !u32(6, m.uidvalidity) || !u32(7, m.uidnext) || !u32(8, m.messages)) return false;
    out.push_back(std::move(m));
  }
  // save_summary compares its own sorted marks with these as whole vectors, so both sides need the
  // same order.
  std::sort(out.begin(), out.end());
  return true;
}

// Any doubt about the text is nothing.
// The text: the JSON document, a line feed, then the records' numbers.
std::optional<Parsed> parse_summary(std::string_view text) {
  // The JSON is dumped on one line and line feeds inside its strings are escaped, so the first
  // line feed is the separator.
  std::size_t cut = text.find('\n');
  if (cut == std::string_view::npos) return std::nullopt;
  // With exceptions off, broken JSON comes back as a discarded value, which the is_object test
  // turns away.
  json doc = json::parse(text.substr(0, cut), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto field = [&](const char* k) -> const json* {
    auto it = doc.find(k);
    return it == doc.end() ? nullptr : &*it;
  };
  auto number = [&](const char* k) { return field(k) && field(k)->is_number_unsigned(); };
  auto array = [&](const char* k) { return field(k) && field(k)->is_array(); };
  const json *v = field("v"), *nonce = field("nonce");
  if (!v || *v != kVersion || !number("seq") || !number("open") || !number("table") || !nonce || !nonce->is_string() ||
      !array("src") || !array("old") || !array("flags"))
    return std::nullopt;
  const json &seq = *field("seq"), &open = *field("open"), &table = *field("table"), &src = *field("src"),
             &old = *field("old"), &flags = *field("flags");
  Parsed p;
  p.seq = seq.get<uint64_t>();
  p.open_seq = open.get<uint64_t>();
  p.table = table.get<uint64_t>();
  p.nonce = nonce->get<std::string>();
  if (!parse_marks(field("marks"), p.marks)) return std::nullopt;
  bool ok = true;
  // Records naming the same row share one object through these pointers instead of each holding
  // its own copy of the texts.
  std::vector<std::shared_ptr<const SourceFolder>> sources;
  for (const auto& row : src) {
    if (!row.is_array() || row.size() != 5) return std::nullopt;
    const std::string *h = text_at(row, 0), *u = text_at(row, 1), *f = text_at(row, 2), *a = text_at(row, 4);
    if (!h || !u || !f || !a) return std::nullopt;
    sources.push_back(std::make_shared<const SourceFolder>(SourceFolder{*h, *u, *f, opt_u32(row[3], ok), *a}));
  }
  std::vector<std::shared_ptr<const StoredMsg::OldSource>> olds;
  for (const auto& row : old) {
    if (!row.is_array() || row.size() != 3) return std::nullopt;
    const std::string *a = text_at(row, 0), *f = text_at(row, 1);
    if (!a || !f) return std::nullopt;
    olds.push_back(std::make_shared<const StoredMsg::OldSource>(StoredMsg::OldSource{*a, *f, opt_u32(row[2], ok)}));
  }
  std::vector<std::vector<std::string>> flagsets;
  for (const auto& row : flags) {
    if (!row.is_array()) return std::nullopt;
    std::vector<std::string> set;
    for (const auto& f : row) {
      if (!f.is_string()) return std::nullopt;
      set.push_back(f.get<std::string>());
    }
    flagsets.push_back(std::move(set));
  }
  // Collects the verdict of every opt_u32 call in the two loops above; it has to come before any
  // record is built from the tables.
  if (!ok) return std::nullopt;
  auto numbers = decimals(text.substr(cut + 1));
  if (!numbers || numbers->size() % 5 != 0) return std::nullopt;
  p.stored.reserve(numbers->size() / 5);
  uint64_t last_key = 0;
  for (std::size_t i = 0; i < numbers->size(); i += 5) {
    const uint64_t* n = numbers->data() + i;
    uint64_t key = n[0], uid = n[1], fl = n[2], s = n[3], o = n[4];
    // Keys must rise strictly, which also rules out duplicates. uid is stored plus one, so its
    // upper limit is one above the 32-bit maximum. The table indexes are 1-based, so an index
    // equal to the table's size is still valid. A record may name a server folder or an older
    // source, not both.
    if (key > UINT32_MAX || (i > 0 && key <= last_key) || uid > uint64_t{UINT32_MAX} + 1 || fl > flagsets.size() ||
        s > sources.size() || o > olds.size() || (s && o))
      return std::nullopt;
    last_key = key;
    StoredMsg msg;
    msg.at = Czyx::from_key(static_cast<uint32_t>(key));
    if (!is_message_at(msg.at)) return std::nullopt;
    if (fl == 0) {
      if (uid || s || o) return std::nullopt;  // an unreadable record has no keys
    } else {
      // After the key, the numbers 43,1,2,0 mean uid 42, the first flag set, the second server
      // folder and no older source. A stored uid of 0 means none, while 1 means uid 0.
      msg.readable = true;
      if (uid) msg.uid = static_cast<uint32_t>(uid - 1);
      msg.flags = flagsets[fl - 1];
      if (s) msg.src = sources[s - 1];
      if (o) msg.old_src = olds[o - 1];
    }
    p.stored.push_back(std::move(msg));
  }
  return p;
}

// The write number of the folder table as stored (0 when there is none): a
// store put in place of this one that happens to reach the same number
// with the same records would still differ here.
uint64_t table_stamp(const atrest::AtRest& store) {
  // A failed read gives 0 as well, just like a missing table.
  auto rec = store.store().read_record(sorvaline::sync::kFolderTableAt);
  return rec.ok() && rec.value() ? rec.value()->first.stamp : 0;
}

std::vector<uint32_t> message_keys(const atrest::AtRest& store) {
  std::vector<uint32_t> out;
  // The order of store.keys() is kept, and stored_from_summary compares the result element by
  // element with a list in ascending key order.
  for (const auto& at : store.keys())
    if (is_message_at(at)) out.push_back(at.key());
  return out;
}

// `held` (key order) with the records at `changed` (ascending keys) taken
// from `known` or read again, or dropped when the store no longer has them.
std::vector<StoredMsg> caught_up(const atrest::AtRest& store, std::vector<StoredMsg> held,
                                 const std::vector<Czyx>& changed, const KnownForms& known, std::size_t& reread) {
  // Keeps the ascending order of `changed`, which the binary search and the merge below both need;
  // coordinates that hold no message are left out.
  std::vector<uint32_t> ch;
  for (const auto& at : changed)
    if (is_message_at(at)) ch.push_back(at.key());
  if (ch.empty()) return held;
  auto is_changed = [&](uint32_t k) { return std::binary_search(ch.begin(), ch.end(), k); };
  std::vector<StoredMsg> out;
  out.reserve(held.size() + ch.size());
  auto it = held.begin();
  // The bound is 64 bits wide so that the last call can pass one more than the largest key and
  // still take a record at that key.
  auto take_unchanged_below = [&](uint64_t bound) {
    for (; it != held.end() && it->at.key() < bound; ++it)
      if (!is_changed(it->at.key())) out.push_back(std::move(*it));
  };
  // With 3, 5, 9 held and 5, 7 changed, this takes 3, replaces 5, inserts 7, and the call after
  // the loop takes 9. A changed key the store no longer contains is skipped after its held form
  // was passed over, so neither form remains.
  for (uint32_t k : ch) {
    take_unchanged_below(k);
    if (it != held.end() && it->at.key() == k) ++it;
    Czyx at = Czyx::from_key(k);
    if (!store.store().contains(at)) continue;
    // A form the run already knows saves opening the record; only records really read count in
    // reread.
    if (auto f = known.find(k); f != known.end()) {
      out.push_back(f->second);
    } else {
      out.push_back(read_stored(store, at));
      ++reread;
    }
  }
  take_unchanged_below(uint64_t{UINT32_MAX} + 1);
  return out;
}

}  // namespace

std::string summary_path(const atrest::AtRest& store) {
  return tovustore::durable::with_extension(store.store().image_path(), "mailsync");
}

StoredMsg stored_form(const Prepped& p, const Czyx& at, const std::string& account) {
  StoredMsg m;
  m.at = at;
  m.readable = true;
  m.uid = p.uid;
  // Each text passes through as_written, because a name with invalid UTF-8 would otherwise differ
  // from what read_stored returns for the same record. For the host this happens before
  // normal_host.
  for (const auto& f : p.flags) m.flags.push_back(as_written(f));
  m.src = std::make_shared<const SourceFolder>(SourceFolder{
      normal_host(as_written(p.src.host)), as_written(p.src.user), as_written(p.src.folder), p.src.uidvalidity,
      as_written(account)});
  return m;
}

std::string summary_text(std::uint64_t seq, std::uint64_t open_seq, std::uint64_t table, const std::string& nonce,
                         const std::vector<StoredMsg>& stored, const std::vector<FolderMark>& marks) {
  Table<SrcRow> sources;
  Table<OldRow> olds;
  Table<std::vector<std::string>> flagsets;
  // Five numbers a record: key, uid + 1, flag set + 1 (0: not readable),
  // server folder + 1, older source + 1 (0: none).
  std::string m;
  m.reserve(stored.size() * 20);
  // This loop fills the three tables while it writes the numbers, so it must finish before their
  // rows go into the JSON.
  for (const auto& s : stored) {
    put_decimal(m, s.at.key());
    put_decimal(m, s.readable && s.uid ? uint64_t{*s.uid} + 1 : 0);
    // A readable record without flags still interns the empty set and gets an index of at least 1,
    // which leaves 0 free to mean unreadable.
    put_decimal(m, s.readable ? flagsets.add(s.flags) : 0);
    put_decimal(m, s.readable && s.src ? sources.add({s.src->host, s.src->user, s.src->folder, s.src->uidvalidity, s.src->account}) : 0);
    put_decimal(m, s.readable && s.old_src ? olds.add({s.old_src->account, s.old_src->folder, s.old_src->uidvalidity}) : 0);
  }
  json src = json::array(), old = json::array(), flags = json::array();
  for (const auto& [h, u, f, v, a] : sources.rows()) src.push_back(json::array({h, u, f, opt_number(v), a}));
  for (const auto& [a, f, v] : olds.rows()) old.push_back(json::array({a, f, opt_number(v)}));
  for (const auto& set : flagsets.rows()) flags.push_back(set);
  json doc = {{"v", kVersion}, {"seq", seq}, {"open", open_seq}, {"table", table}, {"nonce", nonce},
              {"src", src},    {"old", old}, {"flags", flags}};
  if (!marks.empty()) {
    json arr = json::array();
    for (const auto& mk : marks) arr.push_back(mark_json(mk));
    doc["marks"] = std::move(arr);
  }
  return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n" + m;
}

std::optional<FromSummary> stored_from_summary(const atrest::AtRest& store) {
  auto file = atrest::read_side_file(store.key(), summary_path(store));
  if (file.state != atrest::SideFileState::opened) return std::nullopt;
  auto parsed = parse_summary(file.text);
  if (!parsed) return std::nullopt;
  const auto& ds = store.store();
  // Exactly as a run of another open left it, or saved by this very open.
  bool as_left = parsed->seq == ds.open_seq();
  // Both the nonce and the open's number must agree, since one process may open a store more than
  // once.
  bool this_open = !parsed->nonce.empty() && parsed->nonce == process_nonce() && parsed->open_seq == ds.open_seq();
  if (!as_left && !this_open) return std::nullopt;
  // Nothing here means the writes since that number cannot be listed, so there is no way to tell
  // which records are out of date.
  auto changed = ds.changed_since(parsed->seq);
  if (!changed) return std::nullopt;
  // Apart from the records written since, the store must hold exactly the
  // records the summary names.
  std::vector<uint32_t> ch;
  for (const auto& at : *changed) ch.push_back(at.key());
  auto is_changed = [&](uint32_t k) { return std::binary_search(ch.begin(), ch.end(), k); };
  std::vector<uint32_t> now, then;
  for (uint32_t k : message_keys(store))
    if (!is_changed(k)) now.push_back(k);
  for (const auto& s : parsed->stored)
    if (!is_changed(s.at.key())) then.push_back(s.at.key());
  // Changed keys are left out on both sides, as they may have been added or removed. Any other
  // difference means the summary describes different contents.
  if (now != then) return std::nullopt;
  // When the table itself was written since, its stamp is expected to differ and proves nothing,
  // so the comparison is skipped.
  if (!is_changed(sorvaline::sync::kFolderTableAt.key()) && parsed->table != table_stamp(store)) return std::nullopt;
  FromSummary out;
  // Stays the number named in the file even when later writes are merged in below, so that
  // save_summary, given it as `taken`, sees that the file is behind the store.
  out.seq = parsed->seq;
  out.marks = std::move(parsed->marks);
  out.stored = caught_up(store, std::move(parsed->stored), *changed, {}, out.reread);
  return out;
}

void save_summary(const atrest::AtRest& store, std::uint64_t since, std::optional<std::uint64_t> taken,
                  const std::vector<StoredMsg>& before, const KnownForms& known,
                  std::optional<std::vector<FolderMark>> marks, const std::vector<FolderMark>& taken_marks,
                  const std::function<void(const std::string&)>& trace) {
  const auto& ds = store.store();
  const bool unwritten = taken && *taken == ds.last_seq();
  if (marks) std::sort(marks->begin(), marks->end());
  // New marks alone are reason enough to write the file again, even with no record written. The
  // trace function is called on every path, so it must not be empty.
  if (unwritten && (!marks || *marks == taken_marks)) {
    trace("TRACE summary kept (nothing written)");
    return;
  }
  // Only folders this run read whole, or proved unchanged, keep a mark.
  std::vector<FolderMark> saved = marks ? std::move(*marks) : std::vector<FolderMark>{};
  std::string path = summary_path(store);
  auto changed = ds.changed_since(since);
  if (!changed) {
    // Too many writes to follow: no summary rather than a stale one.
    std::remove(path.c_str());
    trace("TRACE summary dropped (the journal does not reach back to the run's start)");
    return;
  }
  std::size_t reread = 0;
  auto now = caught_up(store, before, *changed, known, reread);
  // The text claims to be current as of last_seq, so no write may fall between the changed_since
  // call above and this line; its record would be missing from the summary and never be listed as
  // changed.
  auto st = atrest::write_side_file(store.key(), path, summary_text(ds.last_seq(), ds.open_seq(), table_stamp(store), process_nonce(), now, saved));
  if (!st) {
    // Removing the file keeps an older summary, or what a failed write left, from being found by
    // the next run.
    std::remove(path.c_str());
    trace("TRACE summary not saved: " + st.error());
    return;
  }
  trace("TRACE summary saved (" + std::to_string(now.size()) + " stored, " + std::to_string(reread) + " read again)");
}

}  // namespace sorvaline::sync::detail
