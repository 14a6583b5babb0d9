// One mail account, an element of the accounts document 70.0.0.2, as both
// programs read it: the desktop program keeps and edits the whole record,
// the engine program picks one by id or name to sync it.
//
// The writer puts every key (a key-sorted object); the readers take a
// default for a missing or wrongly typed key and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "atrest/atrest.h"

namespace sorvaline::docs {

struct Account {
  std::string id, name, host;
  std::uint16_t port = 993;
  std::string user, pass;
  bool tls = true;
  std::string smtp_host;
  std::uint16_t smtp_port = 587;
  std::string smtp_mode = "starttls";
  bool smtp_insecure = false;
  std::string from_name, reply_to, signature;
  // The sending address (the From of outgoing mail) when the login is not
  // one; empty: the login is the address. Stored only when set.
  std::string address;
  std::string auth = "password";
  std::string token, oauth_client, oauth_refresh, oauth_endpoint;
  // When the access token runs out (Unix seconds), as its refresh said;
  // 0 when not known (a token typed in). Stored only when known.
  std::uint64_t oauth_expires = 0;
  bool operator==(const Account&) const = default;
};

nlohmann::json account_json(const Account& a);

// Every field of one element, whatever its id (an element that is no
// object gives the defaults).
Account account_fields(const nlohmann::json& j);

// The element as the desktop program keeps it; none without a usable "id"
// (missing, not a string, empty).
std::optional<Account> account_from_json(const nlohmann::json& j);

// The first element of the document whose "id" equals `wanted` exactly or
// whose "name" equals it ignoring ASCII case, in one pass in document
// order (nothing: absent or not JSON). An element that is no object has
// neither, so it matches only an empty `wanted`.
std::optional<Account> find_account(const std::optional<nlohmann::json>& doc, std::string_view wanted);

}  // namespace sorvaline::docs
