// Newsletter and mailing lists found in the stored mail, one row per list,
// worked out afresh on every call. Runs under the caller's store lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "mail/records.h"

namespace mail {

struct ListRow {
  std::string key;  // lower-cased list address, or "#" + lower-cased name
  std::string name;
  std::string address;
  std::optional<std::string> unsubscribe_url;
  std::optional<std::string> unsubscribe_mailto;
  std::string last_date;
  std::vector<std::uint8_t> folders;  // planes, in the order first met
  std::uint64_t count = 0;
  bool one_click = false;
};

// Sorted by count (largest first), then name, then key.
std::vector<ListRow> mail_lists(const atrest::AtRest& store);

// The key of the list a message's "headers" object shows (ListRow::key),
// none for a message of no list (or headers that are no object).
std::optional<std::string> list_key(const json& headers);

}  // namespace mail
