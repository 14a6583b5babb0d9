// The mail plane (class 70) as the mail engine sees it: where each document
// lives, the filing rules and their matcher, the spam settings, the server
// UID of a stored message, coordinate text and the accounts document as the
// engine program reads it.
//
// Plain functions over a store handed in by the caller; no state, no locks.
// Readers never fail: whatever is missing or unreadable takes its default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "atrest/atrest.h"
#include "core/result.h"
#include "sorvaline/account.h"
#include "sorvaline/rule.h"
#include "sorvaline/stored_message.h"
#include "sorvaline/mail_plane.h"

namespace sorvaline::sync {

// The filing rules of 70.0.0.3 in document order; empty when unreadable.
using docs::Rule;
using docs::rules;
using docs::rules_from;

// The folder the first matching enabled rule names (trimmed), or nothing.
// `headers` are the kept headers as (lower-case name, value) pairs.
std::optional<std::string> rule_target(std::span<const Rule> rules, std::string_view from,
                                       std::string_view subject,
                                       std::span<const std::pair<std::string, std::string>> headers);

struct SpamSettings {
  std::uint32_t min = 50;
  double threshold = 0.9;  // within 0.5 .. 1.0
  std::vector<std::string> blocked;
  std::vector<std::string> allowed;
};

SpamSettings spam_settings(const atrest::AtRest& store);

// Replaces 70.0.0.8; does not flush. Errors: "settings json: {}",
// "save spam settings: {}". A stored document that cannot be read is not
// overwritten (see sorvaline::docs::check_rewritable).
core::Status save_spam_settings(atrest::AtRest& store, SpamSettings settings);

// The "uid" of a stored message (low 32 bits of a non-negative integer).
using docs::record_uid;

std::string coord_str(const Czyx& at);

// "c.z.y.x", each part an unsigned byte (optional "+", leading zeros ok).
// Errors: "\"{text}\" is not c.z.y.x", "\"{text}\": \"{part}\" is not 0..=255".
core::Result<Czyx> parse_coord(std::string_view text);

// One account of 70.0.0.2; the engine program uses its connection keys.
using docs::Account;

// First element whose "id" equals `wanted` exactly or whose "name" equals it
// ignoring ASCII case; one pass, in document order.
std::optional<Account> lookup_account(const atrest::AtRest& store, std::string_view wanted);

// The same readers over a body already parsed (nothing: absent or not
// JSON), for callers that hold the document and for the fuzz target.
SpamSettings spam_settings_from(const std::optional<nlohmann::json>& doc);
std::optional<Account> account_from(const std::optional<nlohmann::json>& doc,
                                    std::string_view wanted);

}  // namespace sorvaline::sync
