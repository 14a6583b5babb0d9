// The mail client's own records and their JSON forms: accounts, folder
// rows, filing rules, drafts, contacts and distribution lists, as they sit
// in the documents of the mail plane (70.0.0.x).
//
// Conversions are total: writers put every key (a key-sorted object),
// readers take a default for a missing or wrongly typed key and never fail.
// Pure values and functions; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "atrest/atrest.h"
#include "core/result.h"

namespace mail {

using json = nlohmann::json;
using tovucoords::Czyx;
using Form = std::map<std::string, std::string>;

// Where each document of the mail plane lives, with its header.
struct DocPlace {
  Czyx at;
  const char* title;
  const char* kind;
};
inline constexpr DocPlace kFolderDoc{{70, 0, 0, 1}, "mail folders", "mail-folders"};
inline constexpr DocPlace kAccountsDoc{{70, 0, 0, 2}, "mail accounts", "mail-accounts"};
inline constexpr DocPlace kRulesDoc{{70, 0, 0, 3}, "mail rules", "mail-rules"};
inline constexpr DocPlace kAddressBookDoc{{70, 0, 0, 6}, "mail address book", "mail-addressbook"};
inline constexpr DocPlace kRetentionDoc{{70, 0, 0, 7}, "mail retention", "mail-retention"};
inline constexpr DocPlace kDraftsDoc{{70, 0, 0, 9}, "mail drafts", "mail-drafts"};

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
  std::string auth = "password";
  std::string token, oauth_client, oauth_refresh, oauth_endpoint;
  // When the access token runs out (Unix seconds), as its refresh said;
  // 0 when not known (a token typed in). Stored only when known.
  std::uint64_t oauth_expires = 0;
  bool operator==(const Account&) const = default;
};

struct FolderRow {
  std::string name;
  std::string account;
  std::vector<std::string> attrs;
  std::uint8_t index = 0;
  bool operator==(const FolderRow&) const = default;
};

struct Rule {
  std::string id;
  std::string field, mode, pattern, folder;
  bool enabled = true;
  bool operator==(const Rule&) const = default;
};

struct DraftAttach {
  std::string name, mime;
  std::vector<std::uint8_t> bytes;
  bool operator==(const DraftAttach&) const = default;
};

struct Draft {
  std::string id, to, cc, subject, body, account;
  std::vector<DraftAttach> attachments;
  std::int64_t at = 0;
  bool operator==(const Draft&) const = default;
};

struct Zedazur {
  std::string id, name, email;
  bool operator==(const Zedazur&) const = default;
};

struct DistList {
  std::string id, name, note;
  std::vector<std::string> members;
  bool operator==(const DistList&) const = default;
};

json account_json(const Account& a);
std::optional<Account> account_from_json(const json& j);  // none: no usable "id"

json folder_row_json(const FolderRow& r);
std::optional<FolderRow> folder_row_from_json(const json& j);  // none: index not 1..255

json rule_json(const Rule& r);
Rule rule_from_json(const json& j);  // every element gives a rule

json draft_json(const Draft& d);
std::optional<Draft> draft_from_json(const json& j);  // none: "id" not a string
json draft_attach_json(const DraftAttach& a);
DraftAttach draft_attach_from_json(const json& j);

json zedazur_json(const Zedazur& z);
Zedazur zedazur_from_json(const json& j);
json dist_list_json(const DistList& l);
DistList dist_list_from_json(const json& j);

// The rules document body {"rules":[...]}.
std::string rules_json(const std::vector<Rule>& rules);

// Form values taken back without checks, to show a refused form again.
Rule draft_rule(const Form& form);
DistList draft_list(const Form& form);

// Compact JSON text; bytes that are not UTF-8 are replaced, never thrown.
std::string compact(const json& j);

// Whether attrs hold "local" in any ASCII letter case.
bool is_local(const std::vector<std::string>& attrs);

// A fresh record id: 4 random bytes as 8 lower-case hex digits.
core::Result<std::string> new_record_id();

}  // namespace mail
