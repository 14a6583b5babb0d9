// The folder table (70.0.0.1): the listing in folder order with its two
// filters, lookups by name and plane, the client's own folders (a named
// local folder, Junk, an account's INBOX with the fold of duplicate INBOX
// rows), and the seat numbering of message records inside a plane.
//
// Every function takes the caller's store under its store lock. Rows are
// rewritten as raw JSON, so keys the client does not know survive. A table
// that is there but cannot be read is never replaced by a rewrite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"
#include "mail/records.h"

namespace mail {

// 0 INBOX, 1 sent, 2 drafts, 3 archive, 4 junk/spam, 5 newsletters,
// 6 trash, 7 other.
int folder_kind(std::string_view name);

// Sorts rows into folder order and applies the duplicate and local-sent
// filters; `accounts` in document order.
std::vector<FolderRow> order_folders(std::vector<FolderRow> rows, const std::vector<Account>& accounts);

// The listing, and the table's rows as stored: empty when the document is
// missing or is not a JSON array. A table that is there but cannot be read
// (its record fails its check, or its body does not open) is that error,
// "this folder table is damaged (70.0.0.1): ...", never an empty table: a
// page says so, and a writer refuses rather than start a fresh table.
core::Result<std::vector<FolderRow>> folders(const atrest::AtRest& store);
core::Result<std::vector<json>> folder_table_rows(const atrest::AtRest& store);

// Lookups in the listing: none when no listed folder matches, and also
// when the table cannot be read (callers that go on to write meet its
// error there).
std::optional<std::uint8_t> folder_z(const atrest::AtRest& store, std::string_view name);
// (name, account id when not blank) of the listed folder with index z.
std::optional<std::pair<std::string, std::optional<std::string>>> folder_target(const atrest::AtRest& store,
                                                                               std::uint8_t z);

core::Result<std::uint8_t> ensure_local(atrest::AtRest& store, std::string_view name);
core::Result<std::uint8_t> ensure_junk(atrest::AtRest& store);
core::Result<std::uint8_t> ensure_account_inbox(atrest::AtRest& store, std::string_view account);

// The first local row named `name` (ASCII case ignored) that belongs to
// `account` exactly, added when missing. Imports into a server folder go
// here, so the folder's next refill cannot take them for server mail.
core::Result<std::uint8_t> ensure_account_local(atrest::AtRest& store, std::string_view account,
                                                std::string_view name);

// The next index for a new row: highest whole-number index plus one (1
// without any); "the folder table is full" at 254 or more.
core::Result<std::uint8_t> next_folder_index(const std::vector<json>& rows);

// Writes the rows as the table (70.0.0.1).
core::Status write_folder_table(atrest::AtRest& store, const std::vector<json>& rows);

// Seats: n = (y - 1) * 254 + (x - 1); a plane holds 64,770 of them.
inline constexpr std::uint32_t kSeatsPerPlane = 255 * 254;
std::optional<Czyx> seat_at(std::uint8_t z, std::uint32_t n);
std::optional<std::uint32_t> seat_number(const Czyx& at);  // none for x 0 or 255, y 0
// Highest seat number in use in plane z plus one, 0 for an empty plane.
std::uint32_t next_seat(const atrest::AtRest& store, std::uint8_t z);

}  // namespace mail
