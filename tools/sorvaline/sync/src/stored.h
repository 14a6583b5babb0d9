// What the store already holds of the mail plane: for every message record
// its coordinate and the few keys the sync needs to match it to a server
// message (uid, flags and the source keys), read without building the
// whole JSON document.
#pragma once

#include <cstdint>
#include <memory>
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
  // The server folder it came from; nothing for a local record. Shared:
  // the records of one folder name the same one, and the sync holds every
  // record of the mail plane at once.
  std::shared_ptr<const SourceFolder> src;
  // Written by an engine that named only the account label and folder
  // (no server): matched only where that cannot mistake another server's
  // message for it (see account_sync.cpp).
  struct OldSource {
    std::string account, folder;
    std::optional<uint32_t> uidvalidity;
    bool operator==(const OldSource&) const = default;
  };
  std::shared_ptr<const OldSource> old_src;

  // Same keys (what the shared parts say, not where they sit).
  friend bool operator==(const StoredMsg& a, const StoredMsg& b) {
    auto same = [](const auto& x, const auto& y) { return x == y || (x && y && *x == *y); };
    return a.at == b.at && a.readable == b.readable && a.uid == b.uid && a.flags == b.flags && same(a.src, b.src) &&
           same(a.old_src, b.old_src);
  }
};

// What tells two messages of one uid apart: a stored record's "bytes",
// "subject" and "date". Nothing when its body cannot be read.
struct StoredFacts {
  std::optional<uint64_t> bytes;
  std::string subject, date;
};
std::optional<StoredFacts> read_facts(const atrest::AtRest& store, const tovucoords::Czyx& at);

// Every record 70.z.y.x with z != 0, in key order.
std::vector<StoredMsg> scan_mail_plane(const atrest::AtRest& store);
StoredMsg read_stored(const atrest::AtRest& store, const tovucoords::Czyx& at);

}  // namespace sorvaline::sync::detail
