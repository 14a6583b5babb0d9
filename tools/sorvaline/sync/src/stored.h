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

namespace sorvaline::sync::detail {

struct StoredMsg {
  tovucoords::Czyx at;
  bool readable = false;  // body opened and parsed
  std::optional<uint32_t> uid;
  std::vector<std::string> flags;
  bool has_src = false;   // written by a sync that records its source
  std::string src_account, src_folder;
  std::optional<uint32_t> src_uidvalidity;
};

// Every record 70.z.y.x with z != 0, in key order.
std::vector<StoredMsg> scan_mail_plane(const atrest::AtRest& store);
StoredMsg read_stored(const atrest::AtRest& store, const tovucoords::Czyx& at);

}  // namespace sorvaline::sync::detail
