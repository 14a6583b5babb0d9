// The mail client's records on the mail plane (70.0.0.x): accounts, folder
// rows, filing rules, drafts, contacts and distribution lists. The records,
// their JSON forms and key names belong to the engine library
// (sorvaline/account.h and its neighbours), which the engine program reads
// them with too; this adds what only the client has: where its documents
// sit, the re-display of a refused form and fresh record ids.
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
#include "sorvaline/account.h"
#include "sorvaline/address_book.h"
#include "sorvaline/draft.h"
#include "sorvaline/folder_row.h"
#include "sorvaline/records.h"
#include "sorvaline/rule.h"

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

// The records both programs read, owned by the engine library.
using sorvaline::docs::Account;
using sorvaline::docs::FolderRow;
using sorvaline::docs::Rule;
using sorvaline::docs::Draft;
using sorvaline::docs::DraftAttach;
using sorvaline::docs::Zedazur;
using sorvaline::docs::DistList;

using sorvaline::docs::account_from_json;  // none: no usable "id"
using sorvaline::docs::account_json;
using sorvaline::docs::folder_row_from_json;  // none: index not 1..255
using sorvaline::docs::folder_row_json;

using sorvaline::docs::rule_from_json;  // every element gives a rule
using sorvaline::docs::rule_json;

using sorvaline::docs::draft_attach_from_json;
using sorvaline::docs::draft_attach_json;
using sorvaline::docs::draft_from_json;  // none: "id" not a string
using sorvaline::docs::draft_json;

using sorvaline::docs::dist_list_from_json;
using sorvaline::docs::dist_list_json;
using sorvaline::docs::zedazur_from_json;
using sorvaline::docs::zedazur_json;

// The rules document body {"rules":[...]}.
using sorvaline::docs::rules_json;

// Form values taken back without checks, to show a refused form again.
Rule draft_rule(const Form& form);
DistList draft_list(const Form& form);

// Compact JSON text; bytes that are not UTF-8 are replaced, never thrown.
using sorvaline::docs::compact;

// Whether attrs hold "local" in any ASCII letter case.
using sorvaline::docs::is_local;

// A fresh record id: 4 random bytes as 8 lower-case hex digits.
core::Result<std::string> new_record_id();

}  // namespace mail
