// The small selection rules the mail client's actions share: address
// splitting and picking, distribution-list expansion, seen flags, and
// finding an account by a text that may be its id, label or name.
//
// Store readers take the caller's store (the caller holds the store lock);
// everything else is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atrest/atrest.h"
#include "mail/records.h"

namespace mail {

// Pieces between line feeds, commas and semicolons, trimmed, empty ones
// dropped, order kept.
std::vector<std::string> split_addrs(std::string_view text);

// The address in a header value: between the first "<" and the last ">"
// when that holds "@"; else the first piece (cut at white space and commas,
// quotes and angle brackets stripped) holding "@"; else the trimmed value.
std::string addr_of(std::string_view value);

// Trimmed, holds "@" and none of a space, "<" and ">".
bool emailish(std::string_view text);

// An address mail can be sent from: emailish, with something before its
// one "@" and after it.
bool sendable_address(std::string_view text);

// After removing every leading backslash, "seen" in any ASCII case.
bool is_seen_flag(std::string_view flag);

// The address book (70.0.0.6); both lists empty when absent or unreadable.
std::pair<std::vector<Zedazur>, std::vector<DistList>> read_addressbook(const atrest::AtRest& store);
std::vector<DistList> dist_lists(const atrest::AtRest& store);

// "to" and "cc" with distribution lists ("Team" or "list:Team") replaced by
// their members, one level deep.
std::pair<std::string, std::string> expand_recipients(const atrest::AtRest& store, std::string_view to,
                                                      std::string_view cc);
std::string expand_with(const std::vector<DistList>& lists, std::string_view text);

// A stored message counts as unread: its body is JSON whose "flags" is an
// array of texts none of which contains "Seen" (case as written).
bool msg_unread(const atrest::AtRest& store, const Czyx& at);

// The first account whose id, label or name (tested in that order per
// account) equals the trimmed text ignoring ASCII case.
std::optional<Account> find_account(const std::vector<Account>& accounts, std::string_view text);

}  // namespace mail
