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

// What the store holds of a server folder: its records, and by uid those
// of the same UIDVALIDITY (the first of each uid).
struct HeldFolder {
  std::vector<std::size_t> mine;
  std::unordered_map<uint32_t, std::size_t> by_uid;
};

HeldFolder held_folder(const RunContext& ctx, const PlanRow& row, const Held& held,
                       std::optional<uint32_t> uidvalidity) {
  const std::vector<StoredMsg>& stored = held.stored;
  HeldFolder out;
  out.mine = find_or_empty(held.by_source, ctx.source_for(row, std::nullopt).key());
  for (std::size_t i : find_or_empty(held.by_old_folder, row.name)) {
    // A record that names only an account label and this folder name: ours
    // when the label is this run's, or when it sits in this folder's own
    // plane with this folder's UIDVALIDITY (a plane this account adopted
    // from a run without an account).
    const auto& o = *stored[i].old_src;
    bool same_plane = stored[i].at.z == row.index && o.uidvalidity && uidvalidity && *o.uidvalidity == *uidvalidity;
    if (o.account == ctx.req.account || same_plane) out.mine.push_back(i);
  }
  for (std::size_t i : out.mine) {
    const StoredMsg& m = stored[i];
    std::optional<uint32_t> v = m.src ? m.src->uidvalidity : m.old_src->uidvalidity;
    bool same_validity = !v || !uidvalidity || *v == *uidvalidity;
    if (m.uid && *m.uid > 0 && same_validity && !out.by_uid.count(*m.uid)) out.by_uid[*m.uid] = i;
  }
  return out;
}

std::string unchanged_line(const std::string& name, uint32_t exists, std::size_t stored) {
  return name + ": " + std::to_string(exists) + " on the server, " + std::to_string(stored) +
         " stored \u2014 unchanged, not re-fetched";
}

}  // namespace

// One number for every folder, and the same whether the whole account or
// only the opened folder syncs: the settings promise "the newest N per
// folder", and a folder whose count followed the kind of run would be
// refilled and pruned in turn.
std::size_t window_for(const SyncRequest& req, const std::string&) { return req.keep; }

std::optional<FolderMark> listed_mark(const RunContext& ctx, const PlanRow& row,
                                      const std::optional<imap::FolderStatus>& status) {
  const SyncRequest& req = ctx.req;
  if (req.only_folder || !status || !status->messages || !status->uidnext || !status->uidvalidity ||
      !status->highestmodseq)
    return std::nullopt;
  std::size_t window = window_for(req, row.name);
  // HIGHESTMODSEQ 0: the server keeps no mod-sequences for the folder, so
  // equal values prove nothing.
  if (window == 0 || *status->highestmodseq == 0) return std::nullopt;
  const SourceFolder src = ctx.source_for(row, std::nullopt);
  return FolderMark{req.account, src.host,          src.user,          src.folder,       row.index,
                    window,      *status->uidvalidity, *status->uidnext, *status->messages, *status->highestmodseq};
}

bool proven_unchanged(const RunContext& ctx, const PlanRow& row, const Held& held, const FolderMark& listed,
                      Fetched& out) {
  if (!std::binary_search(held.marks.begin(), held.marks.end(), listed)) return false;
  // Records of an earlier sign-in are settled by a read of the folder.
  if (held.earlier.count(row.name)) return false;
  auto [mine, by_uid] = held_folder(ctx, row, held, listed.uidvalidity);
  // A record removed or doubled since the folder was read would make a
  // full read fetch or sweep: then read it.
  std::size_t want = std::min<std::size_t>(listed.window, listed.messages);
  if (mine.size() != want || by_uid.size() != want) return false;
  ctx.lines.push_back(listed.messages == 0 ? row.name + ": empty" : unchanged_line(row.name, listed.messages, mine.size()));
  out.marks.push_back(listed);
  return true;
}

core::Status fetch_folder(imap::Session& s, ExtraSession& extra, const RunContext& ctx, const PlanRow& row,
                          const Held& held, const std::optional<FolderMark>& listed, Preparer& prep, Fetched& result) {
  const SyncRequest& req = ctx.req;
  std::vector<std::string>& lines = ctx.lines;
  const std::vector<StoredMsg>& stored = held.stored;
  const std::string& name = row.name;
  auto t_select = Clock::now();
  auto info = s.select(name);
  ctx.trace_line("TRACE select " + name + " took " + short_duration(Clock::now() - t_select));
  if (!info) {
    ctx.folder_failed(name, "skip " + name + ": select failed: " + info.error(), "select failed: " + info.error());
    return core::ok();
  }
  std::size_t window = window_for(req, name);
  uint32_t exists = info->exists;
  const auto earlier = held.earlier.find(name);
  if (exists == 0) {
    lines.push_back(name + ": empty");
    // Empty here and in the store: the next run's LIST can prove it
    // unchanged without a SELECT (the special-use folders a server makes
    // for every account are often empty).
    if (listed && window > 0 && held_folder(ctx, row, held, info->uidvalidity).mine.empty())
      result.marks.push_back(*listed);
    if (earlier != held.earlier.end())
      drop_earlier(ctx, name, earlier->second, held, "this mailbox holds no message there", result);
    // What the store holds of this folder the server no longer has (its
    // last message moved or deleted elsewhere): swept from the folder's
    // own plane as from any window, kept as local mail where it was filed.
    if (window > 0) {
      FolderWork work;
      for (std::size_t i : held_folder(ctx, row, held, info->uidvalidity).mine)
        (stored[i].at.z == row.index ? work.stale : work.detach).push_back(stored[i].at);
      if (!work.stale.empty() || !work.detach.empty()) result.folders.push_back(std::move(work));
    }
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
    ctx.folder_failed(name, name + ": fetch failed: " + st.error(), "fetch failed: " + st.error());
    return core::ok();
  }

  auto [mine, by_uid_held] = held_folder(ctx, row, held, info->uidvalidity);
  FolderWork work;
  if (earlier != held.earlier.end()) {
    std::set<uint32_t> window, held_uids;
    for (const auto& e : now)
      if (e.uid) window.insert(*e.uid);
    for (const auto& [uid, i] : by_uid_held) held_uids.insert(uid);
    Settled settled = settle_earlier(s, ctx, name, earlier->second, held, info->uidvalidity, window, held_uids);
    if (settled.error) {
      ctx.folder_failed(name, name + ": fetch failed: " + *settled.error, "fetch failed: " + *settled.error);
      return core::ok();
    }
    for (std::size_t i : settled.adopted) {
      mine.push_back(i);
      by_uid_held[*stored[i].uid] = i;
      work.rekey.push_back(stored[i].at);
    }
    work.stale = std::move(settled.dropped);
    work.src = ctx.source_for(row, info->uidvalidity);
  }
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
  // Only the folder's own plane follows the window. What was filed
  // elsewhere stays: still bound to its message while the server may hold
  // it (older than the window, which a larger retention reaches again, or
  // read under another UIDVALIDITY, whose fresh copy takes its seat), and
  // as a local record once the server no longer has it.
  std::optional<uint32_t> oldest;
  for (const auto& e : now)
    if (e.uid && (!oldest || *e.uid < *oldest)) oldest = *e.uid;
  const bool all_uids = std::all_of(now.begin(), now.end(), [](const Seen& e) { return e.uid.has_value(); });
  auto may_be_there = [&](const StoredMsg& m) {
    std::optional<uint32_t> v = m.src ? m.src->uidvalidity : m.old_src->uidvalidity;
    if (v && info->uidvalidity && *v != *info->uidvalidity) return true;
    return start > 1 && all_uids && oldest && m.uid && *m.uid < *oldest;
  };
  for (std::size_t i : mine) {
    if (kept.count(i)) continue;
    if (stored[i].at.z == row.index) work.stale.push_back(stored[i].at);
    else if (!may_be_there(stored[i])) work.detach.push_back(stored[i].at);
  }

  // Every message of the window answered: what the store holds of the
  // folder will be the window, as listed.
  const bool whole = now.size() == exists - start + 1;
  auto keep_mark = [&] {
    if (whole && listed) result.marks.push_back(*listed);
  };
  if (fresh.empty() && work.reflag.empty() && work.stale.empty() && work.rekey.empty() && work.detach.empty()) {
    lines.push_back(unchanged_line(name, exists, kept.size()));
    keep_mark();
    return core::ok();
  }
  if (fresh.empty()) {
    lines.push_back(name + ": " + std::to_string(exists) + " on the server, nothing new to fetch");
    result.folders.push_back(std::move(work));
    keep_mark();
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
    ctx.folder_failed(name, name + ": fetch failed: " + sized.error(), "fetch failed: " + sized.error());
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
  if (!got.unanswered.empty()) {
    std::sort(got.unanswered.begin(), got.unanswered.end());
    const std::string which = name + (by_uid ? " uid " : " message ") + range_text(got.unanswered);
    lines.push_back("not stored: " + which + " (the server sent no usable copy)");
    result.unstored.push_back(which);
  }
  if (got.error) {
    ctx.folder_failed(name, name + ": fetch failed: " + *got.error, "fetch failed: " + *got.error);
    return core::ok();
  }
  std::size_t n = got.taken;
  lines.push_back(name + ": " + std::to_string(n) + " message(s) fetched");
  result.folders.push_back(std::move(work));
  if (n == ids.size()) keep_mark();
  return core::ok();
}

}  // namespace sorvaline::sync::detail
