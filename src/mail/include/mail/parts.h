// Where the bytes of a stored message's attachments come from: kept in its
// record (a local copy, an import, a sent copy), else its original on a
// server folder, reached through the account that owns that folder.
//
// parts_source runs under the caller's store lock; message_parts takes
// the lock itself and makes its server call without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"
#include "shell/app.h"
#include "sorvaline/translator/parts.h"

namespace mail {

struct PartsSource {
  std::vector<std::string> names;  // the record's attachment names, in order
  // The parts kept with the record, when it keeps any.
  std::optional<std::vector<sorvaline::translator::FetchedPart>> kept;
  // Otherwise its server original (no owner: none can be reached).
  std::optional<Account> owner;
  std::string folder;
  std::uint32_t uid = 0;
};

core::Result<PartsSource> parts_source(const atrest::AtRest& store, const Czyx& at);

// The named leaf parts of the message (kept, else fetched from its server
// with the account's token renewed when due), with its attachment names.
core::Result<std::pair<std::vector<std::string>, std::vector<sorvaline::translator::FetchedPart>>> message_parts(
    shell::App& app, const Czyx& at);

}  // namespace mail
