#include "mail/messages.h"

#include <algorithm>
#include <functional>

#include "base/ascii.h"
#include "base/decimal.h"
#include "core/util.h"
#include "sorvaline/imap/mailbox_name.h"
#include "mail/accounts.h"
#include "mail/actions.h"
#include "mail/folders.h"
#include "mail/lists.h"
#include "sorvaline/json_scan.h"
#include "sorvaline/records.h"
#include "sorvaline/stored_message.h"
#include "sorvaline/text.h"

namespace mail {
namespace {

std::string str(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::uint64_t> non_negative(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::vector<std::string> texts(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it != j.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

}  // namespace

MsgRow msg_row(const Czyx& at, const json& body) {
  MsgRow m;
  m.coord = at;
  if (!body.is_object()) return m;
  m.uid = static_cast<std::uint32_t>(non_negative(body, msg_key::kUid).value_or(0));
  m.from = str(body, msg_key::kFrom);
  m.subject = str(body, msg_key::kSubject);
  m.date = str(body, msg_key::kDate);
  m.flags = texts(body, msg_key::kFlags);
  m.bytes = non_negative(body, msg_key::kBytes).value_or(0);
  m.content_type = str(body, msg_key::kContentType);
  m.attachments = texts(body, msg_key::kAttachments);
  if (auto it = body.find(kKeptPartsKey); it != body.end() && it->is_array() && !it->empty()) m.parts_kept = true;
  m.server_source = !str(body, msg_key::kSrcFolder).empty() && m.uid != 0;
  if (auto it = body.find(msg_key::kAttachmentInfo); it != body.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_object() && e.contains(attachment_key::kName) && e[attachment_key::kName].is_string() &&
          e.contains(attachment_key::kMagic) && e[attachment_key::kMagic].is_string())
        m.attachment_info.emplace_back(e[attachment_key::kName].get<std::string>(),
                                       e[attachment_key::kMagic].get<std::string>());
  m.html = str(body, msg_key::kHtml);
  m.text = str(body, msg_key::kText);
  if (auto it = body.find(msg_key::kSpam); it != body.end() && it->is_object()) {
    auto score = it->find(spam_key::kScore);
    if (score != it->end() && score->is_number()) {
      auto src = it->find(spam_key::kSource);
      m.spam = std::make_pair(score->get<double>(),
                              src != it->end() && src->is_string() ? src->get<std::string>() : std::string("?"));
    }
  }
  if (auto it = body.find(msg_key::kScan); it != body.end() && it->is_array())
    for (const auto& e : *it)
      if (e.is_object() && e.contains(finding_key::kKind) && e[finding_key::kKind].is_string() &&
          e.contains(finding_key::kDetail) && e[finding_key::kDetail].is_string() && e.contains(finding_key::kWeight) &&
          e[finding_key::kWeight].is_number())
        m.scan.push_back({e[finding_key::kKind].get<std::string>(), e[finding_key::kDetail].get<std::string>(),
                          e[finding_key::kWeight].get<double>()});
  std::string head_to, head_cc;
  if (auto it = body.find(msg_key::kHeaders); it != body.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      std::string name = sorvaline::text::ascii_lower(k);
      std::string value = v.is_string() ? v.get<std::string>() : std::string();
      if (name == "to" && head_to.empty()) head_to = value;
      if (name == "cc" && head_cc.empty()) head_cc = value;
      m.headers.emplace_back(std::move(name), std::move(value));
    }
    std::stable_sort(m.headers.begin(), m.headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::string to = str(body, msg_key::kTo), cc = str(body, msg_key::kCc);
  m.to = !sorvaline::text::trim(to).empty() ? to : head_to;
  m.cc = !sorvaline::text::trim(cc).empty() ? cc : head_cc;
  return m;
}

MsgRow damaged_row(const Czyx& at, const atrest::StoreError& e) {
  MsgRow m;
  m.coord = at;
  m.damage = atrest::unreadable_text(e);
  m.subject = atrest::unreadable_line("message", at, e);
  return m;
}

std::optional<MsgRow> stored_row(const atrest::AtRest& store, const Czyx& at) {
  auto rec = store.read(at);
  if (!rec.ok()) return damaged_row(at, rec.failure());
  if (!rec->has_value()) return std::nullopt;
  json body = json::parse((*rec)->body.begin(), (*rec)->body.end(), nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return msg_row(at, body);
}

std::vector<MsgRow> messages(const atrest::AtRest& store, std::uint8_t z) {
  std::vector<MsgRow> out;
  if (z == 0) return out;
  for (const auto& at : store.keys()) {
    if (at.c != 70 || at.z != z) continue;
    if (auto row = stored_row(store, at)) out.push_back(std::move(*row));
  }
  sort_newest_first(out);
  return out;
}

namespace {

// The row of msg_row from the members `keep` names only: the others are
// skipped by the member scan, not parsed. A body the scan does not read as
// one plain object goes to the full parser, which decides.
template <class Keep>
std::optional<MsgRow> kept_row(const Czyx& at, std::string_view body, const Keep& keep) {
  auto full = [&]() -> std::optional<MsgRow> {
    json j = json::parse(body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    json kept = json::object();
    if (!j.is_object()) return msg_row(at, j);
    for (auto it = j.begin(); it != j.end(); ++it)
      if (keep(std::string_view(it.key()))) kept[it.key()] = std::move(it.value());
    return msg_row(at, kept);
  };
  std::size_t lead = body.find_first_not_of(" \t\n\r");
  if (lead == std::string_view::npos || body[lead] != '{') return full();
  json kept = json::object();
  bool plain = true;
  bool ok = sorvaline::docs::for_each_member(body, [&](std::string_view key, std::string_view raw) {
    if (!plain) return;
    // A key written with escapes could spell any name: the full parser.
    if (key.size() < 2 || key.find('\\') != std::string_view::npos) {
      plain = false;
      return;
    }
    std::string name(key.substr(1, key.size() - 2));
    if (!keep(std::string_view(name))) {
      kept.erase(name);  // a later value of a repeated key wins
      return;
    }
    json v = json::parse(raw, nullptr, false);
    if (v.is_discarded()) {
      plain = false;
      return;
    }
    kept[name] = std::move(v);
  });
  if (!ok || !plain) return full();
  return msg_row(at, kept);
}

}  // namespace

std::optional<MsgRow> listed_row(const Czyx& at, std::string_view body, bool with_text) {
  return kept_row(at, body, [with_text](std::string_view name) {
    return name != msg_key::kHtml && (with_text || name != msg_key::kText);
  });
}

std::optional<MsgRow> line_row(const Czyx& at, std::string_view body) {
  return kept_row(at, body, [](std::string_view name) {
    for (const char* key :
         {msg_key::kUid, msg_key::kFrom, msg_key::kSubject, msg_key::kDate, msg_key::kFlags, msg_key::kScan})
      if (name == key) return true;
    return false;
  });
}

std::vector<MsgRow> listed_messages(const atrest::AtRest& store, std::uint8_t z) {
  std::vector<MsgRow> out;
  if (z == 0) return out;
  auto st = store.scan([z](const Czyx& at) { return at.c == 70 && at.z == z; },
                       [&](const Czyx& at, atrest::StoreResult<atrest::Record> rec) {
                         if (!rec.ok()) {
                           out.push_back(damaged_row(at, rec.failure()));  // listed, saying so
                           return true;
                         }
                         std::string_view body(reinterpret_cast<const char*>(rec->body.data()), rec->body.size());
                         if (auto m = listed_row(at, body)) out.push_back(std::move(*m));
                         return true;
                       });
  if (!st.ok()) {
    // An image read failed part way: read each message on its own.
    out.clear();
    for (auto& m : messages(store, z)) {
      m.html.clear();
      m.text.clear();
      out.push_back(std::move(m));
    }
    return out;
  }
  sort_newest_first(out);
  return out;
}

void sort_newest_first(std::vector<MsgRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), newest_first<MsgRow>);
}

std::optional<std::uint32_t> msg_uid(const atrest::AtRest& store, const Czyx& at) {
  return sorvaline::docs::record_uid(store, at);
}

std::optional<Czyx> parse_msg(std::string_view text) {
  auto c = core::parse_coord(text);
  if (!c || c->c != 70 || c->z == 0) return std::nullopt;
  return *c;
}

namespace {

// Reads only what the unread test needs: the body must be JSON, and the
// top-level "flags" array's texts are looked at; nothing is built.
struct FlagsSax : nlohmann::json_sax<json> {
  int depth = 0;
  bool at_flags_key = false;
  bool in_flags = false;
  bool has_flags = false;
  bool seen = false;

  bool value() {
    at_flags_key = false;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    if (in_flags && depth == 2 && sorvaline::docs::shows_seen(s)) seen = true;
    return value();
  }
  bool start_object(std::size_t) override {
    at_flags_key = false;
    ++depth;
    return true;
  }
  bool end_object() override {
    --depth;
    return true;
  }
  bool key(string_t& k) override {
    at_flags_key = depth == 1 && k == msg_key::kFlags;
    if (at_flags_key) {
      // A repeated key replaces the earlier value.
      has_flags = false;
      seen = false;
    }
    return true;
  }
  bool start_array(std::size_t) override {
    if (at_flags_key) {
      in_flags = true;
      has_flags = true;
    }
    at_flags_key = false;
    ++depth;
    return true;
  }
  bool end_array() override {
    --depth;
    if (depth == 1) in_flags = false;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

bool parsed_unread(std::string_view body) {
  FlagsSax sax;
  bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true);
  if (!ok) return false;
  return !sax.has_flags || !sax.seen;
}

bool is_flags_key(std::string_view quoted) {
  if (sorvaline::docs::key_is(quoted, msg_key::kFlags)) return true;
  if (quoted.find('\\') == std::string_view::npos) return false;
  json k = json::parse(quoted, nullptr, false);
  return k.is_string() && k.get_ref<const std::string&>() == msg_key::kFlags;
}

// Only a plain JSON integer: the library reads "1.0", "1e3" or a number
// past 64 bits as a real, which is no uid.
std::optional<std::uint32_t> uid_value(std::string_view raw) {
  if (raw == "-0") return 0;
  if (raw.size() > 1 && raw[0] == '0') return std::nullopt;
  auto v = base::parse_decimal<std::uint64_t>(raw, UINT64_MAX, base::Sign::none);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::uint32_t parsed_uid(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return 0;
  return static_cast<std::uint32_t>(non_negative(j, msg_key::kUid).value_or(0));
}

std::string parsed_list(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (!j.is_object()) return {};
  auto h = j.find(msg_key::kHeaders);
  return h == j.end() ? std::string() : list_key(*h).value_or("");
}

bool has_ascii_ci(std::string_view text, std::string_view lower) {
  auto it = std::search(text.begin(), text.end(), lower.begin(), lower.end(), [](char a, char b) {
    return base::ascii_lower(a) == b;
  });
  return it != text.end();
}

// Only headers that name a list (a "List-" header or "Precedence", in any
// case, escapes aside) are parsed: most mail shows none.
std::string raw_list(std::string_view raw) {
  if (raw.find('\\') == std::string_view::npos && !has_ascii_ci(raw, "list-") && !has_ascii_ci(raw, "precedence"))
    return {};
  json h = json::parse(raw, nullptr, false);
  return h.is_discarded() ? std::string() : list_key(h).value_or("");
}

}  // namespace

// Counting runs over every message of a store, so an object body is read
// by the member scan, which skips the long "html" and "text" values with a
// memory search, and only its last top-level "flags" value is parsed. Our
// writers only store what the JSON library wrote; anything the scan does
// not read as one object goes to the full parser, which decides.
Counted counted_body(std::string_view body) {
  std::size_t lead = body.find_first_not_of(" \t\n\r");
  if (lead == std::string_view::npos || body[lead] != '{')
    return {parsed_unread(body), parsed_uid(body), parsed_list(body)};
  std::optional<std::string_view> flags, uid, headers;
  bool odd_key = false;
  bool ok = sorvaline::docs::for_each_member(body, [&](std::string_view key, std::string_view raw) {
    if (key.find('\\') != std::string_view::npos) odd_key = true;
    if (is_flags_key(key)) flags = raw;
    if (sorvaline::docs::key_is(key, msg_key::kUid)) uid = raw;
    if (sorvaline::docs::key_is(key, msg_key::kHeaders)) headers = raw;
  });
  if (!ok) return {parsed_unread(body), parsed_uid(body), parsed_list(body)};
  Counted c;
  c.unread = !flags || parsed_unread(std::string("{\"") + msg_key::kFlags + "\":" + std::string(*flags) + "}");
  // A key written with escapes could spell "uid" or "headers": the full
  // parser decides.
  if (odd_key) {
    c.uid = parsed_uid(body);
    c.list = parsed_list(body);
    return c;
  }
  if (uid) c.uid = uid_value(*uid).value_or(0);
  if (headers) c.list = raw_list(*headers);
  return c;
}

bool counts_as_unread(std::string_view body) { return counted_body(body).unread; }

namespace {

bool is_message(const Czyx& at) { return at.c == 70 && at.z != 0; }

// A record that cannot be read or opened still counts, as read.
Counted counted_record(const atrest::Record& rec) {
  std::string_view body(reinterpret_cast<const char*>(rec.body.data()), rec.body.size());
  return counted_body(body);
}

Counted unreadable() {
  Counted c;
  c.unreadable = true;
  return c;
}

Counted stored_counted(const atrest::AtRest& store, const Czyx& at) {
  auto rec = store.read(at);
  if (!rec.ok()) return unreadable();
  return *rec ? counted_record(**rec) : Counted{};
}

// Every message with what it counts as, in key order: one pass over the
// store, falling back to a read per message when the pass fails part way
// (an image read error), so every message still counts.
void each_counted(const atrest::AtRest& store, const std::function<void(const Czyx&, Counted)>& take) {
  std::optional<Czyx> last;
  auto st = store.scan(is_message, [&](const Czyx& at, atrest::StoreResult<atrest::Record> rec) {
    take(at, rec.ok() ? counted_record(*rec) : unreadable());
    last = at;
    return true;
  });
  if (st.ok()) return;
  for (const auto& at : store.keys())
    if (is_message(at) && (!last || last->key() < at.key())) take(at, stored_counted(store, at));
}

}  // namespace

FolderCounts folder_counts(const atrest::AtRest& store) {
  FolderCounts out;
  each_counted(store, [&](const Czyx& at, Counted c) {
    PlaneCount& pc = out[at.z];
    ++pc.total;
    if (c.unread) ++pc.unread;
  });
  return out;
}

void CountsIndex::count(const atrest::AtRest& store, const Czyx& at) { tally(at, stored_counted(store, at)); }

void CountsIndex::tally(const Czyx& at, Counted c) {
  PlaneCount& pc = counts_[at.z];
  ++pc.total;
  if (c.unread) ++pc.unread;
  if (!c.list.empty()) ++lists_[c.list];
  if (c.unreadable) ++unreadable_;
  held_[at.key()] = std::move(c);
}

void CountsIndex::uncount(const Czyx& at) {
  auto it = held_.find(at.key());
  if (it == held_.end()) return;
  PlaneCount& pc = counts_[at.z];
  --pc.total;
  if (it->second.unread) --pc.unread;
  if (pc.total == 0) counts_.erase(at.z);
  if (auto l = lists_.find(it->second.list); l != lists_.end() && --l->second == 0) lists_.erase(l);
  if (it->second.unreadable) --unreadable_;
  held_.erase(it);
}

void CountsIndex::rebuild(const atrest::AtRest& store) {
  counts_.clear();
  held_.clear();
  lists_.clear();
  unreadable_ = 0;
  each_counted(store, [&](const Czyx& at, Counted c) { tally(at, c); });
}

const FolderCounts& CountsIndex::counts(const atrest::AtRest& store) {
  const auto& durable = store.store();
  std::uint64_t seq = durable.last_seq();
  if (seq_ && *seq_ == seq) return counts_;
  auto changed = seq_ ? durable.changed_since(*seq_) : std::nullopt;
  if (changed) {
    for (const auto& at : *changed) {
      if (!is_message(at)) continue;
      uncount(at);
      if (durable.contains(at)) count(store, at);
    }
  } else {
    rebuild(store);
  }
  seq_ = seq;
  return counts_;
}

std::string CountsIndex::saved_text(const atrest::AtRest& store) {
  counts(store);
  json unread = json::array(), read = json::array(), uids = json::array(), lists = json::array();
  for (const auto& [key, c] : held_) {
    (c.unread ? unread : read).push_back(key);
    if (c.uid) uids.push_back(json::array({key, c.uid}));
    if (!c.list.empty()) lists.push_back(json::array({key, c.list}));
  }
  json doc = json::object();
  doc["seq"] = *seq_;
  doc["unread"] = std::move(unread);
  doc["read"] = std::move(read);
  doc["uids"] = std::move(uids);
  doc["lists"] = std::move(lists);
  return compact(doc);
}

namespace {

// The saved messages by key, or none when the text is not one this index
// wrote (every key once, on the mail plane; uids only for those keys).
std::optional<std::unordered_map<std::uint32_t, Counted>> saved_entries(const json& doc) {
  std::unordered_map<std::uint32_t, Counted> held;
  auto key_of = [](const json& k) -> std::optional<std::uint32_t> {
    if (!k.is_number_unsigned() || k.get<std::uint64_t>() > UINT32_MAX) return std::nullopt;
    auto key = static_cast<std::uint32_t>(k.get<std::uint64_t>());
    if (!is_message(Czyx::from_key(key))) return std::nullopt;
    return key;
  };
  for (const char* name : {"unread", "read"}) {
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_array()) return std::nullopt;
    for (const auto& k : *it) {
      auto key = key_of(k);
      if (!key || !held.emplace(*key, Counted{name[0] == 'u', 0, {}}).second) return std::nullopt;
    }
  }
  auto it = doc.find("uids");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_number_unsigned() ||
        pair[1].get<std::uint64_t>() > UINT32_MAX)
      return std::nullopt;
    auto key = key_of(pair[0]);
    auto found = key ? held.find(*key) : held.end();
    if (found == held.end() || found->second.uid) return std::nullopt;
    found->second.uid = static_cast<std::uint32_t>(pair[1].get<std::uint64_t>());
  }
  it = doc.find("lists");
  if (it == doc.end() || !it->is_array()) return std::nullopt;
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[1].is_string() || pair[1].get_ref<const std::string&>().empty())
      return std::nullopt;
    auto key = key_of(pair[0]);
    auto found = key ? held.find(*key) : held.end();
    if (found == held.end() || !found->second.list.empty()) return std::nullopt;
    found->second.list = pair[1].get<std::string>();
  }
  return held;
}

}  // namespace

bool CountsIndex::take_saved(const atrest::AtRest& store, std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return false;
  auto seq = non_negative(doc, "seq");
  // Only a summary of the store exactly as this open found it: any later
  // number could name another history (a crash lost writes and new ones
  // took their numbers).
  if (!seq || *seq != store.store().open_seq()) return false;
  auto since = store.store().changed_since(*seq);
  if (!since) return false;
  auto held = saved_entries(doc);
  if (!held) return false;
  // The same messages as the store held at open: writes since then are
  // taken from the journal afterwards, so only the others are compared.
  std::vector<std::uint32_t> changed;
  for (const auto& at : *since) changed.push_back(at.key());
  auto was_changed = [&](std::uint32_t key) { return std::binary_search(changed.begin(), changed.end(), key); };
  std::size_t kept_now = 0, kept_saved = 0;
  for (const auto& at : store.keys()) {
    if (!is_message(at) || was_changed(at.key())) continue;
    if (!held->count(at.key())) return false;
    ++kept_now;
  }
  for (const auto& kv : *held) kept_saved += !was_changed(kv.first);
  if (kept_now != kept_saved) return false;
  FolderCounts tally;
  std::unordered_map<std::string, std::uint32_t> lists;
  for (const auto& [key, c] : *held) {
    PlaneCount& pc = tally[Czyx::from_key(key).z];
    ++pc.total;
    if (c.unread) ++pc.unread;
    if (!c.list.empty()) ++lists[c.list];
  }
  held_ = std::move(*held);
  counts_ = std::move(tally);
  lists_ = std::move(lists);
  unreadable_ = 0;
  seq_ = *seq;
  counts(store);
  return true;
}

std::uint32_t CountsIndex::highest_uid(const atrest::AtRest& store, std::uint8_t z) {
  counts(store);
  std::uint32_t top = 0;
  for (const auto& [key, c] : held_)
    if (Czyx::from_key(key).z == z) top = std::max(top, c.uid);
  return top;
}

std::size_t CountsIndex::list_count(const atrest::AtRest& store) {
  counts(store);
  return lists_.size();
}

core::Result<std::string> counts_json_from(const atrest::AtRest& store, const FolderCounts& counts) {
  auto listed = folders(store);
  if (!listed) return listed.take_error();
  json arr = json::array();
  for (const auto& row : *listed) {
    auto it = counts.find(row.index);
    PlaneCount pc = it == counts.end() ? PlaneCount{} : it->second;
    json o = json::object();
    o["count"] = pc.total;
    o["folder"] = row.index;
    o["name"] = sorvaline::imap::display_mailbox_name(row.name);
    o["unread"] = pc.unread;
    arr.push_back(std::move(o));
  }
  json doc = json::object();
  doc["folders"] = std::move(arr);
  return compact(doc);
}

core::Result<std::string> counts_json(const atrest::AtRest& store) {
  return counts_json_from(store, folder_counts(store));
}

core::Result<UnreadSummary> unread_summary_from(const atrest::AtRest& store, const FolderCounts& counts) {
  auto listed = folders(store);
  if (!listed) return listed.take_error();
  UnreadSummary s;
  auto accts = accounts(store);
  for (const auto& row : *listed) {
    std::string_view name = row.name;
    std::size_t cut = name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (!sorvaline::text::ascii_iequals(last, "inbox")) continue;
    auto it = counts.find(row.index);
    if (it == counts.end() || it->second.unread == 0) continue;
    std::string label = sorvaline::imap::display_mailbox_name(row.name);
    if (!row.account.empty())
      for (const auto& a : accts)
        if (a.id == row.account) {
          label = account_label(a) + " \xC2\xB7 " + sorvaline::imap::display_mailbox_name(row.name);
          break;
        }
    json o = json::object();
    o["folder"] = row.index;
    o["name"] = label;
    o["unread"] = it->second.unread;
    s.total += it->second.unread;
    s.entries.push_back(std::move(o));
  }
  return s;
}

core::Result<UnreadSummary> unread_summary(const atrest::AtRest& store) {
  return unread_summary_from(store, folder_counts(store));
}

}  // namespace mail
