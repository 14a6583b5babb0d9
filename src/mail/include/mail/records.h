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
#include "sorvaline/mail_plane.h"
#include "sorvaline/records.h"
#include "sorvaline/rule.h"
#include "sorvaline/stored_message.h"
#include "sorvaline/mail_keys.h"

namespace mail {

using json = nlohmann::json;
using tovucoords::Czyx;
using Form = std::map<std::string, std::string>;

// Where each document of the mail plane lives, with its header; the
// engine library places those the engine reads or writes too.
using sorvaline::sync::DocPlace;
using sorvaline::sync::kAccountsDoc;
using sorvaline::sync::kFolderDoc;
using sorvaline::sync::kRulesDoc;
inline constexpr DocPlace kAddressBookDoc{sorvaline::sync::kAddressBookAt, "mail address book", "mail-addressbook"};
inline constexpr DocPlace kRetentionDoc{sorvaline::sync::kRetentionAt, "mail retention", "mail-retention"};
inline constexpr DocPlace kDraftsDoc{sorvaline::sync::kDraftsAt, "mail drafts", "mail-drafts"};

// The key names of the mail documents and of a stored message.
namespace doc_key = sorvaline::docs::doc_key;
namespace folder_key = sorvaline::docs::folder_key;
namespace msg_key = sorvaline::docs::msg_key;
namespace spam_key = sorvaline::docs::spam_key;
namespace finding_key = sorvaline::docs::finding_key;
namespace attachment_key = sorvaline::docs::attachment_key;
using sorvaline::docs::kMessageKind;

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
