// The fetch step. Per server folder it first asks only for the UIDs, flags
// and sizes of the window (cheap), compares them with the records an
// earlier run wrote from the same server folder, and fetches whole
// messages only for UIDs it does not hold, in batches under a byte budget.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "fetch_bodies.h"
#include "steps.h"
#include "base/ascii.h"

namespace sorvaline::sync::detail {
namespace {

using Clock = std::chrono::steady_clock;

std::string last_segment(const std::string& name) {
  std::size_t p = name.find_last_of("/\\");
  return p == std::string::npos ? name : name.substr(p + 1);
}

bool is_role_folder(const std::string& name) {
  static const std::set<std::string> roles = {"spam", "junk", "sent", "trash", "sent mail", "sent items",
                                              "deleted messages"};
  return roles.count(base::ascii_lower(last_segment(name))) > 0;
}

const std::vector<std::size_t>& find_or_empty(const std::map<std::string, std::vector<std::size_t>>& m,
                                              const std::string& key) {
  static const std::vector<std::size_t> none;
  auto it = m.find(key);
  return it == m.end() ? none : it->second;
}

// \Recent belongs to a session, not to the message: it says nothing about
// a change on the server.
bool same_flags(std::vector<std::string> a, std::vector<std::string> b) {
  auto drop = [](std::vector<std::string>& v) { v.erase(std::remove(v.begin(), v.end(), "Recent"), v.end()); };
  drop(a);
  drop(b);
  return a == b;
}

}  // namespace

core::Status fetch_folder(imap::Session& s, ExtraSession& extra, const RunContext& ctx, const PlanRow& row,
                          const Held& held, Preparer& prep, Fetched& result) {
  const SyncRequest& req = ctx.req;
  std::vector<std::string>& lines = ctx.lines;
  const std::vector<StoredMsg>& stored = held.stored;
  const std::string& name = row.name;
  auto t_select = Clock::now();
  auto info = s.select(name);
  ctx.trace_line("TRACE select " + name + " took " + short_duration(Clock::now() - t_select));
  if (!info) {
    lines.push_back("skip " + name + ": select failed: " + info.error());
    return core::ok();
  }
  std::size_t window = req.only_folder ? req.keep : is_role_folder(name) ? std::min<std::size_t>(req.keep, 100) : req.keep;
  uint32_t exists = info->exists;
  if (exists == 0) {
    lines.push_back(name + ": empty");
    return core::ok();
  }
  if (window == 0) return core::ok();
  uint32_t start = window >= exists ? 1 : exists - static_cast<uint32_t>(window) + 1;

  // What the window holds now: UIDs and flags only (sizes are asked for
  // only when there is something to fetch, so a no-change run stays cheap).
  struct Seen {
    uint32_t seq;
    std::optional<uint32_t> uid;
    std::vector<std::string> flags;
  };
  std::vector<Seen> now;
  std::set<uint32_t> seqs;
  auto st = s.fetch(std::to_string(start) + ":*", "(UID FLAGS)", false, [&](imap::FetchData&& d) {
    // Outside the window or repeated: an unsolicited answer, not a message.
    if (d.seq < start || d.seq > exists || !seqs.insert(d.seq).second) return;
    Seen e{d.seq, d.uid, {}};
    if (d.flags)
      for (const auto& f : *d.flags)
        if (!detail::is_recent(f)) e.flags.push_back(flag_text(f));
    now.push_back(std::move(e));
  });
  if (!st) {
    lines.push_back(name + ": fetch failed: " + st.error());
    return core::ok();
  }

  // What the store holds of this folder, by uid (same UIDVALIDITY).
  std::vector<std::size_t> mine = find_or_empty(held.by_source, ctx.source_for(row, std::nullopt).key());
  for (std::size_t i : find_or_empty(held.by_old_folder, name)) {
    // A record that names only an account label and this folder name: ours
    // when the label is this run's, or when it sits in this folder's own
    // plane with this folder's UIDVALIDITY (a plane this account adopted
    // from a run without an account).
    const auto& o = *stored[i].old_src;
    bool same_plane = stored[i].at.z == row.index && o.uidvalidity && info->uidvalidity &&
                      *o.uidvalidity == *info->uidvalidity;
    if (o.account == req.account || same_plane) mine.push_back(i);
  }
  std::unordered_map<uint32_t, std::size_t> by_uid_held;
  for (std::size_t i : mine) {
    const StoredMsg& m = stored[i];
    std::optional<uint32_t> v = m.src ? m.src->uidvalidity : m.old_src->uidvalidity;
    bool same_validity = !v || !info->uidvalidity || *v == *info->uidvalidity;
    if (m.uid && *m.uid > 0 && same_validity && !by_uid_held.count(*m.uid)) by_uid_held[*m.uid] = i;
  }
  FolderWork work;
  std::vector<const Seen*> fresh;  // in the window, not by_uid_held
  bool all_new = true, any_nouid = false;
  std::set<std::size_t> kept;
  for (const auto& e : now) {
    auto it = e.uid ? by_uid_held.find(*e.uid) : by_uid_held.end();
    if (it == by_uid_held.end()) {
      fresh.push_back(&e);
      if (!e.uid) any_nouid = true;
      continue;
    }
    all_new = false;
    kept.insert(it->second);
    if (!same_flags(stored[it->second].flags, e.flags)) work.reflag.emplace_back(stored[it->second].at, e.flags);
  }
  for (std::size_t i : mine)
    if (!kept.count(i)) work.stale.push_back(stored[i].at);

  std::size_t stored_count = kept.size();
  if (fresh.empty() && work.reflag.empty() && work.stale.empty()) {
    lines.push_back(name + ": " + std::to_string(exists) + " on the server, " + std::to_string(stored_count) +
                         " stored \u2014 unchanged, not re-fetched");
    return core::ok();
  }
  if (fresh.empty()) {
    lines.push_back(name + ": " + std::to_string(exists) + " on the server, nothing new to fetch");
    result.folders.push_back(std::move(work));
    return core::ok();
  }

  // Without a UID for every message, sequence numbers name them.
  bool by_uid = !any_nouid;
  std::vector<uint32_t> ids;
  for (const Seen* e : fresh) ids.push_back(by_uid ? *e->uid : e->seq);
  std::unordered_map<uint32_t, uint32_t> sizes;
  auto sized = s.fetch(range_text(ids), "(RFC822.SIZE)", by_uid, [&](imap::FetchData&& d) {
    if (d.size) sizes[by_uid ? d.uid.value_or(0) : d.seq] = *d.size;
  });
  if (!sized) {
    lines.push_back(name + ": fetch failed: " + sized.error());
    return core::ok();
  }
  std::vector<FetchWant> wants;
  for (uint32_t id : ids) {
    auto it = sizes.find(id);
    wants.push_back(FetchWant{id, it == sizes.end() ? std::nullopt : std::optional<uint32_t>(it->second)});
  }
  std::string what = all_new ? std::to_string(start) + ":*"
                             : std::to_string(ids.size()) + (by_uid ? " new (uid " : " new (message ") + range_text(ids) + ")";
  lines.push_back(name + ": " + std::to_string(exists) + " on the server, fetching " + what);

  SelectedFolder f{row, ctx.source_for(row, info->uidvalidity), by_uid};
  BodiesFetched got = fetch_bodies(s, extra, ctx, f, wants, prep);
  if (got.error) {
    lines.push_back(name + ": fetch failed: " + *got.error);
    return core::ok();
  }
  std::size_t n = got.taken;
  lines.push_back(name + ": " + std::to_string(n) + " message(s) fetched");
  result.folders.push_back(std::move(work));
  return core::ok();
}

}  // namespace sorvaline::sync::detail
