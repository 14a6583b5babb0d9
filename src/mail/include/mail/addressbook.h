// The address book (70.0.0.6): contacts and distribution lists, the
// builders of their forms, the reader's quick-add, and the sender address
// of a From value. Run under the caller's store lock; each change rewrites
// the whole document. The readers are in mail/predicates.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"

namespace mail {

std::vector<Zedazur> contacts(const atrest::AtRest& store);
std::string addressbook_json(const std::vector<Zedazur>& contacts, const std::vector<DistList>& lists);

core::Status save_zedazur(atrest::AtRest& store, const Zedazur& contact);
core::Status delete_zedazur(atrest::AtRest& store, std::string_view id);
core::Status save_dist_list(atrest::AtRest& store, const DistList& list);
core::Status delete_dist_list(atrest::AtRest& store, std::string_view id);

core::Result<Zedazur> zedazur_from_form(const Form& form, const std::vector<Zedazur>& existing);
Zedazur draft_zedazur(const Form& form);
core::Result<DistList> list_from_form(const Form& form, const std::vector<DistList>& existing);

// The contact with the sender's address (ASCII case ignored), added when
// there is none.
core::Result<Zedazur> find_or_add_zedazur(atrest::AtRest& store, std::string_view sender);

// The address of a From value: inside its first "<...>" (to the end when
// unclosed), else the trimmed text without surrounding double quotes.
std::string from_addr(std::string_view from);

}  // namespace mail
