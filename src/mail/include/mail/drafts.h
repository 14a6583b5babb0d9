// The drafts document (70.0.0.9): unsent messages kept for later.
//
// Run under the caller's store lock (save and delete are read-modify-write
// of one record). A drafts document that is there but cannot be read is
// never replaced: the save or delete fails and the document stays.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"

namespace mail {

// Accepted drafts, newest "at" first (equal times keep document order).
std::vector<Draft> read_drafts(const atrest::AtRest& store);
std::string drafts_json(const std::vector<Draft>& drafts);
std::optional<Draft> draft_by_id(const atrest::AtRest& store, const std::string& id);

// Adds or replaces the draft (by exact id; a blank id gets a new one) and
// stamps "at" with the save time. Returns the draft's id.
core::Result<std::string> save_draft(atrest::AtRest& store, Draft draft);

// Removes every draft with that id; "that draft is no longer there" when
// none had it (nothing written).
core::Status delete_draft(atrest::AtRest& store, const std::string& id);

// The compose form as a draft: "draft" (the id), "to", "cc", "subject" and
// "account" trimmed, "body" as typed; no attachments, "at" 0.
Draft draft_from_form(const Form& form);

}  // namespace mail
