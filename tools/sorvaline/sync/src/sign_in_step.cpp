// Records an account wrote under an earlier sign-in. Editing an account's
// host, port or login name points the same account id at a server folder
// its records do not name: the same mailbox under another login form, or
// another mailbox altogether. Each folder's earlier records are compared
// with the server once; those that are the same messages take the new
// sign-in's keys in place (seat, flags, verdicts and notes kept), the rest
// are removed so the server's own are fetched. Local records name no
// server folder and are never touched.
#include <algorithm>
#include <unordered_map>

#include "fetch_bodies.h"
#include "steps.h"

namespace sorvaline::sync::detail {
namespace {

// "bob on imap.example.org", "bob@example.org on imap.example.org": each
// sign-in the records were stored under, once, in the order met.
std::vector<std::string> sign_ins(const std::vector<Earlier>& earlier, const Held& held) {
  std::vector<std::string> seen;
  for (const auto& e : earlier) {
    std::string t = sign_in_text(*held.stored[e.i].src);
    if (std::find(seen.begin(), seen.end(), t) == seen.end()) seen.push_back(t);
  }
  return seen;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += (out.empty() ? "" : ", ") + t;
  return out;
}

void replaced_line(const RunContext& ctx, const std::string& folder, std::size_t n,
                   const std::vector<std::string>& from, const std::string& why) {
  if (n == 0) return;
  ctx.replaced += n;
  for (const auto& t : from)
    if (std::find(ctx.replaced_from.begin(), ctx.replaced_from.end(), t) == ctx.replaced_from.end())
      ctx.replaced_from.push_back(t);
  ctx.lines.push_back(folder + ": replaced " + std::to_string(n) + " message(s) stored under the earlier sign-in (" +
                      joined(from) + "): " + why);
}

}  // namespace

void hold_earlier(const atrest::AtRest& store, const RunContext& ctx, Held& held) {
  const std::string& account = ctx.req.account;
  if (account.empty()) return;
  const std::string host = normal_host(ctx.req.server.host);
  for (std::size_t i = 0; i < held.stored.size(); ++i) {
    const auto& src = held.stored[i].src;
    if (!src || src->account != account || (src->host == host && src->user == ctx.req.server.user)) continue;
    held.earlier[src->folder].push_back(Earlier{i, read_facts(store, held.stored[i].at).value_or(StoredFacts{})});
  }
}

Settled settle_earlier(imap::Session& s, const RunContext& ctx, const std::string& folder,
                       const std::vector<Earlier>& earlier, const Held& held, std::optional<uint32_t> uidvalidity,
                       const std::set<uint32_t>& window, const std::set<uint32_t>& held_uids) {
  Settled out;
  // Candidates: of this UIDVALIDITY, a uid in the window, the first of its uid.
  std::unordered_map<uint32_t, const Earlier*> candidate;
  for (const auto& e : earlier) {
    const StoredMsg& m = held.stored[e.i];
    bool same_validity = uidvalidity && m.src->uidvalidity && *uidvalidity == *m.src->uidvalidity;
    if (same_validity && m.uid && window.count(*m.uid) && !candidate.count(*m.uid)) candidate[*m.uid] = &e;
  }
  struct Facts {
    std::optional<uint32_t> size;
    std::string subject, date;
  };
  std::unordered_map<uint32_t, Facts> server;
  if (!candidate.empty()) {
    std::vector<uint32_t> ids;
    for (const auto& [uid, e] : candidate) ids.push_back(uid);
    std::sort(ids.begin(), ids.end());
    auto st = s.fetch(range_text(ids), "(UID RFC822.SIZE ENVELOPE)", true, [&](imap::FetchData&& d) {
      if (!d.uid || !candidate.count(*d.uid)) return;
      Facts f{d.size, d.envelope ? envelope_subject(*d.envelope) : "", d.envelope ? envelope_date(*d.envelope) : ""};
      server[*d.uid] = std::move(f);
    });
    if (!st) {
      out.error = st.error();
      return out;
    }
  }
  std::size_t twice = 0;
  for (const auto& e : earlier) {
    const StoredMsg& m = held.stored[e.i];
    auto c = m.uid ? candidate.find(*m.uid) : candidate.end();
    auto f = m.uid ? server.find(*m.uid) : server.end();
    bool same = c != candidate.end() && c->second == &e && f != server.end() && f->second.size &&
                e.facts.bytes == uint64_t{*f->second.size} && e.facts.subject == f->second.subject &&
                e.facts.date == f->second.date;
    if (same && !held_uids.count(*m.uid)) {
      out.adopted.push_back(e.i);
    } else {
      if (same) ++twice;
      out.dropped.push_back(m.at);
    }
  }
  const std::vector<std::string> from_each = sign_ins(earlier, held);
  const std::string from = joined(from_each);
  if (!out.adopted.empty())
    ctx.lines.push_back(folder + ": kept " + std::to_string(out.adopted.size()) +
                        " message(s) stored under the earlier sign-in (" + from + "): the same mailbox");
  if (twice)
    ctx.lines.push_back(folder + ": removed " + std::to_string(twice) + " copy(ies) stored under the earlier sign-in (" +
                        from + "): the same messages are stored under this one");
  replaced_line(ctx, folder, out.dropped.size() - twice, from_each, "not in this mailbox");
  return out;
}

void drop_earlier(const RunContext& ctx, const std::string& folder, const std::vector<Earlier>& earlier,
                  const Held& held, const std::string& why, Fetched& out) {
  FolderWork w;
  for (const auto& e : earlier) w.stale.push_back(held.stored[e.i].at);
  replaced_line(ctx, folder, w.stale.size(), sign_ins(earlier, held), why);
  out.folders.push_back(std::move(w));
}

void drop_unlisted_earlier(const RunContext& ctx, const Plan& plan, const Held& held, Fetched& out) {
  for (const auto& [folder, earlier] : held.earlier) {
    // A lambda may not capture a structured binding under clang 14 (the fuzz build).
    const std::string& name = folder;
    bool listed = std::any_of(plan.rows.begin(), plan.rows.end(),
                              [&](const PlanRow& r) { return r.on_server && r.name == name; });
    if (!listed) drop_earlier(ctx, folder, earlier, held, "the server lists no such folder", out);
  }
}

}  // namespace sorvaline::sync::detail
