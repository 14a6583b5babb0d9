// What the store already holds of the mail plane: for every message record
// its coordinate and the few keys the sync needs to match it to a server
// message (uid, flags and the source keys), read without building the
// whole JSON document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "sorvaline/sync/source.h"

namespace sorvaline::sync::detail {

struct StoredMsg {
  tovucoords::Czyx at;
  bool readable = false;  // body opened and parsed
  std::optional<uint32_t> uid;
  std::vector<std::string> flags;
  // The server folder it came from; nothing for a local record.
  std::optional<SourceFolder> src;
  // Written by an engine that named only the account label and folder
  // (no server): matched only where that cannot mistake another server's
  // message for it (see account_sync.cpp).
  struct OldSource {
    std::string account, folder;
    std::optional<uint32_t> uidvalidity;
    bool operator==(const OldSource&) const = default;
  };
  std::optional<OldSource> old_src;
  bool operator==(const StoredMsg&) const = default;
};

// Every record 70.z.y.x with z != 0, in key order.
std::vector<StoredMsg> scan_mail_plane(const atrest::AtRest& store);
StoredMsg read_stored(const atrest::AtRest& store, const tovucoords::Czyx& at);

}  // namespace sorvaline::sync::detail
