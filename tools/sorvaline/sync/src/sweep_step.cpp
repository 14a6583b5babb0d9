// The sweep step: changed flags written into the records that stay, the
// records the server no longer has removed, duplicate junk copies dropped.
// Only records that name a server folder are ever swept as stale.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "steps.h"

namespace sorvaline::sync::detail {

namespace {

// The record at `at` with its JSON body changed by `change`, header kept
// but for the body length; a record that does not open or parse stays.
template <class Change>
core::Status rewrite(atrest::AtRest& store, const Czyx& at, Change&& change) {
  auto rec = store.read_record(at);
  if (!rec) return core::ok();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(atrest::to_string(rec->body));
  } catch (const std::exception&) {
    return core::ok();
  }
  if (!j.is_object()) return core::ok();
  change(j);
  std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  tovucoords::TovuHeader h = rec->header;
  h.size_bytes = body.size();
  h.refresh_flags();
  auto st = store.put_record(at, h, atrest::view(body));
  if (!st) return core::fail("store write " + coord_str(at) + " failed: " + st.error().display());
  return core::ok();
}

}  // namespace

// Flags changed on the server, and records taken over from an earlier
// sign-in: the stored record keeps its seat and every other key; only
// "flags", or the source keys, are replaced.
core::Status apply_reflags(atrest::AtRest& store, std::span<const FolderWork> folders) {
  for (const auto& w : folders) {
    std::map<uint32_t, std::pair<const std::vector<std::string>*, bool>> change;  // flags, rekey
    for (const auto& [at, flags] : w.reflag) change[at.key()].first = &flags;
    if (w.src)
      for (const auto& at : w.rekey) change[at.key()].second = true;
    for (const auto& [key, what] : change) {
      const Czyx at = Czyx::from_key(key);
      auto rec = store.read_record(at);
      if (!rec) continue;
      nlohmann::json j;
      try {
        j = nlohmann::json::parse(atrest::to_string(rec->body));
      } catch (const std::exception&) {
        continue;
      }
      if (!j.is_object()) continue;
      if (what.first) j[docs::msg_key::kFlags] = *what.first;
      if (what.second) put_source(j, *w.src, w.src->account);
      std::string body = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      tovucoords::TovuHeader h = rec->header;
      h.size_bytes = body.size();
      h.refresh_flags();
      auto st = store.put_record(at, h, atrest::view(body));
      if (!st) return core::fail("store write " + coord_str(at) + " failed: " + st.error().display());
    }
  }
  return core::ok();
}

// Records of planes that left the folder table, and records of fetched
// folders whose message the server no longer has in the window. Nothing
// else: a plane the run did not fetch keeps what it holds.
core::Status sweep(atrest::AtRest& store, const RunContext& ctx, const Plan& plan, const Held& held,
                   std::span<const FolderWork> folders, const std::set<uint32_t>& written) {
  std::set<uint8_t> planes;
  for (const auto& r : plan.rows) planes.insert(r.index);
  std::vector<Czyx> doomed;
  std::set<uint32_t> seen;
  for (const auto& m : held.stored)
    if (!planes.count(m.at.z) && seen.insert(m.at.key()).second) doomed.push_back(m.at);
  for (const auto& w : folders)
    for (const auto& at : w.stale)
      if (!written.count(at.key()) && seen.insert(at.key()).second) doomed.push_back(at);
  // Filed into another folder, its message gone from the server: kept, and
  // from now on no server message is matched to it or sweeps it.
  std::size_t detached = 0;
  for (const auto& w : folders)
    for (const auto& at : w.detach) {
      if (written.count(at.key()) || !planes.count(at.z) || !seen.insert(at.key()).second) continue;
      CORE_TRY(rewrite(store, at, [](nlohmann::json& j) {
        for (const char* k : {kSrcHostKey, kSrcUserKey, kSrcFolderKey, kSrcUidValidityKey, kSrcAccountKey}) j.erase(k);
      }));
      ++detached;
    }
  if (detached) ctx.lines.push_back("kept " + std::to_string(detached) + " filed message(s) the server no longer has as local mail");
  if (doomed.empty()) return core::ok();
  std::sort(doomed.begin(), doomed.end());
  if (auto st = store.delete_records(doomed); !st) return core::fail("stale cleanup failed: " + st.error().display());
  ctx.lines.push_back("removed " + std::to_string(doomed.size()) + " stale message record(s)");
  return core::ok();
}

// Copies in Junk of the same message (same server folder and uid): the one
// in the highest seat stays.
core::Status dedupe_junk(atrest::AtRest& store, const RunContext& ctx, std::optional<uint8_t> junk) {
  if (!junk) return core::ok();
  std::map<std::pair<std::string, uint32_t>, Czyx> best;
  std::vector<Czyx> doomed;
  for (const auto& at : store.keys()) {
    if (!is_message_at(at) || at.z != *junk) continue;
    StoredMsg m = read_stored(store, at);
    if (!m.uid || *m.uid == 0) continue;
    std::string who;
    if (m.src) who = "s" + m.src->key() + ";" + (m.src->uidvalidity ? std::to_string(*m.src->uidvalidity) : "");
    else if (m.old_src) who = "o" + std::to_string(m.old_src->account.size()) + ":" + m.old_src->account + "/" + m.old_src->folder;
    else continue;
    auto key = std::make_pair(who, *m.uid);
    auto it = best.find(key);
    if (it == best.end()) {
      best.emplace(key, at);
    } else if (std::make_pair(at.y, at.x) > std::make_pair(it->second.y, it->second.x)) {
      doomed.push_back(it->second);
      it->second = at;
    } else {
      doomed.push_back(at);
    }
  }
  if (doomed.empty()) return core::ok();
  std::sort(doomed.begin(), doomed.end());
  if (auto st = store.delete_records(doomed); !st) return core::fail("junk dedupe failed: " + st.error().display());
  ctx.lines.push_back("removed " + std::to_string(doomed.size()) + " duplicate junk copy(ies)");
  return core::ok();
}

core::Status drop_local_twins(atrest::AtRest& store, const RunContext& ctx, const Held& held, const Filed& filed) {
  if (filed.ids.empty()) return core::ok();
  std::vector<Czyx> doomed;
  for (const auto& m : held.stored) {
    if (m.src || m.old_src || m.uid.value_or(0) != 0) continue;
    auto ids = filed.ids.find(m.at.z);
    if (ids == filed.ids.end()) continue;
    auto rec = store.read_record(m.at);
    if (!rec) continue;
    auto j = nlohmann::json::parse(atrest::to_string(rec->body), nullptr, false);
    constexpr const char* kHeaders = docs::msg_key::kHeaders;
    if (!j.is_object() || !j.contains(kHeaders) || !j[kHeaders].is_object()) continue;
    auto id = j[kHeaders].find("message-id");
    if (id == j[kHeaders].end() || !id->is_string()) continue;
    if (ids->second.count(std::string(base::trim(id->get_ref<const std::string&>())))) doomed.push_back(m.at);
  }
  if (doomed.empty()) return core::ok();
  if (auto st = store.delete_records(doomed); !st) return core::fail("twin cleanup failed: " + st.error().display());
  ctx.lines.push_back("the server's copy replaced " + std::to_string(doomed.size()) + " message(s) kept here");
  return core::ok();
}

}  // namespace sorvaline::sync::detail
