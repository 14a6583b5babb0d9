// The unsubscribe ledger (70.0.0.4): per newsletter or mailing list, the
// last unsubscribe request the user made from the mail client (how, to
// which target, when). Run under the caller's store lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"

namespace mail {

inline constexpr DocPlace kUnsubDoc{sorvaline::sync::kUnsubAt, "mail unsubscribe ledger", "mail-unsub"};

struct UnsubState {
  std::string method;  // "one-click", "link", "mailto", "subject", or as given
  std::string to;      // the URL or mailto: target used
  std::uint64_t at = 0;
  bool operator==(const UnsubState&) const = default;
};

// By list key, ascending; empty when the ledger is absent or unreadable.
std::map<std::string, UnsubState> unsub_states(const atrest::AtRest& store);

// Puts {method, to, now} under the key, replacing an earlier entry, and
// rewrites the ledger. A ledger that is there but unreadable is left as it
// is (error), so earlier entries are never lost.
core::Status record_unsub(atrest::AtRest& store, const std::string& key, const std::string& method,
                          const std::string& to);

}  // namespace mail
