// Server originals still to be deleted: a move out of a server folder
// writes its copy and an entry here, makes both durable, and only then
// deletes the original on the server; the entry goes once the server has
// done so. An entry left by a crash or a refusal is finished by the next
// sync of that server (which deletes the original before it fetches, so
// the copy is the message's only place), or dropped when the folder's
// UIDVALIDITY shows its uids name other messages now.
//
// One document at 70.0.0.11; readers are tolerant (a missing or damaged
// document, or entry, reads as none).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"

namespace sorvaline::docs {

struct PendingDelete {
  std::string host;  // the server as the sync names it (normal_host form)
  std::string user;
  std::string folder;
  std::uint32_t uidvalidity = 0;  // 0: not known when the copy was made
  std::uint32_t uid = 0;
  bool operator==(const PendingDelete&) const = default;
};

std::vector<PendingDelete> pending_deletes(const atrest::AtRest& store);
// The document rewritten whole with `all` (not flushed).
core::Status save_pending_deletes(atrest::AtRest& store, const std::vector<PendingDelete>& all);
// Adds one entry unless it is there; removes every entry equal to one.
core::Status add_pending_delete(atrest::AtRest& store, const PendingDelete& d);
core::Status drop_pending_delete(atrest::AtRest& store, const PendingDelete& d);

}  // namespace sorvaline::docs
