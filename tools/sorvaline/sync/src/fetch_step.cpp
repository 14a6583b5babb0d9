// The fetch step. Per server folder it first asks only for the UIDs, flags
// and sizes of the window (cheap), compares them with the records an
// earlier run wrote from the same server folder, and fetches whole
// messages only for UIDs it does not hold, in batches under a byte budget.
#include <algorithm>
#include <chrono>
#include <unordered_map>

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

std::string range_text(const std::vector<uint32_t>& uids) {
  std::string out;
  for (std::size_t i = 0; i < uids.size();) {
    std::size_t j = i;
    while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1) ++j;
    if (!out.empty()) out += ",";
    out += std::to_string(uids[i]);
    if (j > i) out += ":" + std::to_string(uids[j]);
    i = j + 1;
  }
  return out;
}

// \Recent belongs to a session, not to the message: it says nothing about
// a change on the server.
bool same_flags(std::vector<std::string> a, std::vector<std::string> b) {
  auto drop = [](std::vector<std::string>& v) { v.erase(std::remove(v.begin(), v.end(), "Recent"), v.end()); };
  drop(a);
  drop(b);
  return a == b;
}

constexpr std::size_t kUnknownSize = 1u << 20;  // a message whose size the server did not say
constexpr std::size_t kMaxBatch = 2000;         // messages per FETCH

// One message to fetch: its UID (or sequence number) and announced size.
struct FetchWant {
  uint32_t id;
  std::optional<uint32_t> size;
};

// Groups the wanted messages so that the bodies of one FETCH stay under the
// budget; a message larger than the budget is fetched alone.
std::vector<std::vector<FetchWant>> fetch_batches(const std::vector<FetchWant>& wants, std::size_t budget) {
  std::vector<std::vector<FetchWant>> out;
  std::size_t sum = 0;
  for (const auto& w : wants) {
    std::size_t size = w.size ? *w.size : kUnknownSize;
    if (out.empty() || (!out.back().empty() && (sum + size > budget || out.back().size() >= kMaxBatch))) {
      out.emplace_back();
      sum = 0;
    }
    out.back().push_back(w);
    sum += size;
  }
  return out;
}

// Each message goes to the preparer as soon as it is read, so its
// translation overlaps the rest of the answer. Gives how many were taken.
core::Result<std::size_t> fetch_batch(imap::Session& s, const RunContext& ctx, const std::vector<FetchWant>& batch,
                                      bool by_uid, const PlanRow& row, const SourceFolder& src, Preparer& prep) {
  const std::string& name = row.name;
  std::vector<uint32_t> ids;
  std::size_t announced = 0;
  for (const auto& w : batch) {
    ids.push_back(w.id);
    announced += w.size ? *w.size : kUnknownSize;
  }
  // Room for what the sizes announced plus the envelopes and framing; a
  // server that sends much more is cut off, not buffered.
  imap::CommandLimits lim = s.limits();
  lim.max_untagged = batch.size() * 4 + 1000;
  lim.max_bytes = std::min<std::size_t>(announced + announced / 4 + batch.size() * 65536 + (1u << 20),
                                        imap::kMaxResponseBytes);
  lim.total = std::max(lim.total, std::chrono::milliseconds(announced / 256));  // 256 KB/s at least
  std::set<uint32_t> wanted(ids.begin(), ids.end()), taken;
  auto t0 = Clock::now();
  auto st = s.fetch(range_text(ids), "(UID ENVELOPE FLAGS BODY.PEEK[])", by_uid, [&](imap::FetchData&& d) {
    // Only answers for what was asked, each once: a server cannot make the
    // run hold more messages than it asked for.
    if (!d.body && !d.envelope) return;  // an unsolicited flag update
    uint32_t id = by_uid ? d.uid.value_or(0) : d.seq;
    if (!wanted.count(id) || !taken.insert(id).second) return;
    prep.add(std::move(d), row.index, src);
  }, &lim);
  if (!st) return st.take_error();
  ctx.trace_line("TRACE fetch " + name + " took " + short_duration(Clock::now() - t0) + " (" +
                 std::to_string(taken.size()) + " msg)");
  return taken.size();
}

}  // namespace

core::Status fetch_folder(imap::Session& s, const RunContext& ctx, const PlanRow& row, const Held& held,
                          Preparer& prep, Fetched& result) {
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

  SourceFolder src = ctx.source_for(row, info->uidvalidity);
  std::size_t n = 0;
  for (const auto& batch : fetch_batches(wants, req.fetch_budget)) {
    auto got = fetch_batch(s, ctx, batch, by_uid, row, src, prep);
    if (!got) {
      // Batches already fetched are kept; the folder's old records stay
      // until a run reads the whole window.
      lines.push_back(name + ": fetch failed: " + got.error());
      return core::ok();
    }
    n += *got;
  }
  lines.push_back(name + ": " + std::to_string(n) + " message(s) fetched");
  result.folders.push_back(std::move(work));
  return core::ok();
}

}  // namespace sorvaline::sync::detail
