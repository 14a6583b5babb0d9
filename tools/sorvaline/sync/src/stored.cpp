// Each stored message is read for the few top-level keys the sync matches
// on (docs::for_each_member); the big "html" and "text" values are skipped,
// not parsed, which keeps a no-change resync fast.
#include "stored.h"

#include <cstring>
#include <nlohmann/json.hpp>

#include "sorvaline/json_scan.h"
#include "sorvaline/mail_plane.h"
#include "sorvaline/sync/account_sync.h"

namespace sorvaline::sync::detail {
namespace {

using json = nlohmann::json;

// Reads the top-level keys the sync matches on; every other value is
// skipped unparsed. False when the body is not a JSON object.
bool pick(std::string_view s, StoredMsg& m) {
  // Members can come in any order, so the source keys wait here until the scan ends; only then is
  // it known which kind of source they make.
  std::optional<std::string> account, host, user, folder;
  std::optional<uint32_t> validity;
  bool ok = docs::for_each_member(s, [&](std::string_view key, std::string_view val) {
    namespace k = docs::msg_key;
    const bool uid = docs::key_is(key, k::kUid), flags = docs::key_is(key, k::kFlags);
    // The key still has its opening quote, so the prefix is compared from offset 1; the length
    // test comes first and keeps substr in range for short keys.
    bool wanted = uid || flags || (key.size() > 5 && key.substr(1, 4) == "src_");
    if (!wanted) return;
    // Parsing without exceptions turns a malformed value into a discarded one, which fails every
    // type test below, so one bad value does not fail the record.
    json v = json::parse(val, nullptr, false);
    auto text = [&](std::optional<std::string>& into) {
      if (v.is_string()) into = v.get<std::string>();
    };
    if (uid) {
      // Cleared first, so when a key is repeated the last one decides, even if it holds no
      // unsigned number.
      m.uid.reset();
      if (v.is_number_unsigned()) m.uid = static_cast<uint32_t>(v.get<uint64_t>());
    } else if (flags) {
      m.flags.clear();
      if (v.is_array())
        for (const auto& f : v)
          if (f.is_string()) m.flags.push_back(f.get<std::string>());
    } else if (docs::key_is(key, k::kSrcAccount)) {
      text(account);
    } else if (docs::key_is(key, k::kSrcHost)) {
      text(host);
    } else if (docs::key_is(key, k::kSrcUser)) {
      text(user);
    } else if (docs::key_is(key, k::kSrcFolder)) {
      // A value above UINT32_MAX fails this test and leaves the validity unset instead of being
      // cut to 32 bits.
      text(folder);
    } else if (docs::key_is(key, k::kSrcUidValidity) && v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) {
      validity = static_cast<uint32_t>(v.get<uint64_t>());
    }
  });
  if (!ok) return false;
  // Host, user and folder together name a server folder, with the account optional. Failing that,
  // account and folder give the older label: folder "INBOX" with account "a" and no user becomes
  // old_src. With neither set, the record counts as local.
  if (host && user && folder) {
    m.src = std::make_shared<const SourceFolder>(
        SourceFolder{normal_host(*host), *user, *folder, validity, account.value_or("")});
  } else if (account && folder) {
    m.old_src = std::make_shared<const StoredMsg::OldSource>(StoredMsg::OldSource{*account, *folder, validity});
  }
  return true;
}

}  // namespace

StoredMsg read_stored(const atrest::AtRest& store, const tovucoords::Czyx& at) {
  StoredMsg m;
  m.at = at;
  auto rec = store.read_record(at);
  if (!rec) return m;
  std::string_view body(reinterpret_cast<const char*>(rec->body.data()), rec->body.size());
  // The scan may have filled uid or flags before it failed, so a fresh value carrying only the
  // coordinate is returned and no half-read key can be matched.
  if (!pick(body, m)) {
    StoredMsg bad;
    bad.at = at;
    return bad;
  }
  m.readable = true;
  return m;
}

std::optional<StoredFacts> read_facts(const atrest::AtRest& store, const tovucoords::Czyx& at) {
  auto rec = store.read_record(at);
  if (!rec) return std::nullopt;
  std::string_view body(reinterpret_cast<const char*>(rec->body.data()), rec->body.size());
  StoredFacts f;
  bool ok = docs::for_each_member(body, [&](std::string_view key, std::string_view val) {
    const bool bytes = docs::key_is(key, docs::msg_key::kBytes), subject = docs::key_is(key, docs::msg_key::kSubject);
    if (!bytes && !subject && !docs::key_is(key, docs::msg_key::kDate)) return;
    json v = json::parse(val, nullptr, false);
    if (bytes) {
      if (v.is_number_unsigned()) f.bytes = v.get<uint64_t>();
    } else if (v.is_string()) {
      (subject ? f.subject : f.date) = v.get<std::string>();
    }
  });
  // Nothing is returned only for a body that cannot be read; a missing or mistyped member just
  // leaves its field empty.
  if (!ok) return std::nullopt;
  return f;
}

std::vector<StoredMsg> scan_mail_plane(const atrest::AtRest& store) {
  std::vector<StoredMsg> out;
  for (const auto& at : store.keys()) {
    if (!is_message_at(at)) continue;
    // Unreadable records are listed too, with readable false, so their coordinates are not lost to
    // the caller.
    out.push_back(read_stored(store, at));
  }
  return out;
}

}  // namespace sorvaline::sync::detail
