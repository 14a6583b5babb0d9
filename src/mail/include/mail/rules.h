// Filing rules (70.0.0.3): the ordered list the engine's sync applies,
// and the operations of the rules page. Run under the caller's store lock;
// each change rewrites the whole document.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"

namespace mail {

// Document order; empty when absent or unreadable.
using sorvaline::docs::rules;

// Replaces the first rule with the same id, else appends.
core::Status save_rule(atrest::AtRest& store, const Rule& rule);
// Removes every rule with that id (none is no error).
core::Status delete_rule(atrest::AtRest& store, std::string_view id);
// "up" or "down" swaps with the neighbour; "that rule no longer exists".
core::Status move_rule(atrest::AtRest& store, std::string_view id, std::string_view dir);

// The checked rule, or the message for the user.
core::Result<Rule> rule_from_form(const Form& form, const std::vector<Rule>& existing);

}  // namespace mail
