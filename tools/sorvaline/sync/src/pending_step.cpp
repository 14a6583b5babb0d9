// The pending step: before a run reads the server, it deletes the server
// originals of messages an earlier move already copied elsewhere, so a
// crash between the copy and the delete leaves the message in one place.
#include "sorvaline/pending_deletes.h"
#include "sorvaline/sync/actions.h"
#include "steps.h"

namespace sorvaline::sync::detail {

void finish_pending_deletes(atrest::AtRest& store, imap::Session& s, const RunContext& ctx) {
  auto all = docs::pending_deletes(store);
  if (all.empty()) return;
  const std::string host = normal_host(ctx.req.server.host);
  std::vector<docs::PendingDelete> left;
  std::size_t done = 0, stale = 0;
  for (auto& d : all) {
    if (d.host != host || d.user != ctx.req.server.user) {
      left.push_back(std::move(d));
      continue;
    }
    auto info = s.select(d.folder);
    if (!info) {
      ctx.lines.push_back("a moved message's original in " + d.folder + " is still on the server (SELECT failed: " +
                          info.error() + "); the next sync tries again");
      left.push_back(std::move(d));
      continue;
    }
    // Renumbered uids name other messages: nothing is deleted on a guess.
    if (d.uidvalidity != 0 && info->uidvalidity && *info->uidvalidity != d.uidvalidity) {
      ++stale;
      continue;
    }
    if (auto st = delete_selected(s, d.uid); !st) {
      ctx.lines.push_back("a moved message's original in " + d.folder + " is still on the server (" + st.error() +
                          "); the next sync tries again");
      left.push_back(std::move(d));
      continue;
    }
    ++done;
  }
  if (done == 0 && stale == 0) return;
  if (auto st = docs::save_pending_deletes(store, left); !st)
    ctx.lines.push_back("the list of finished moves was not saved: " + st.error());
  if (done) ctx.lines.push_back("finished " + std::to_string(done) + " earlier move(s): the server originals are deleted");
  if (stale)
    ctx.lines.push_back(std::to_string(stale) +
                        " earlier move(s) left their originals on the server: the folder's uids were renumbered");
}

}  // namespace sorvaline::sync::detail
