// The folder plan of one sync run: the stored folder table (70.0.0.1) and
// the server's LIST answer turned into one row per folder, old planes kept,
// new server folders given free planes, local and other accounts' rows
// carried over, and local Newsletters / Junk folders seated when needed.
//
// Plain functions over plain values; the store is only read (build) and
// written (write_table).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "atrest/atrest.h"
#include "core/result.h"

namespace sorvaline::sync {

struct PlanRow {
  std::string name;
  std::vector<std::string> attrs;
  std::string account;
  bool on_server = false;  // listed by the server in this run (not stored)
  uint8_t index = 0;       // the folder's plane z, 1..254
};

struct ListedFolder {
  std::string name;
  std::vector<std::string> attributes;  // as the server sent them, e.g. "\\HasNoChildren"
};

struct Plan {
  std::vector<PlanRow> rows;  // sorted by plane
  std::set<uint8_t> used;     // planes handed out or read from the table
};

// The stored table's rows (malformed elements dropped).
// A table that is there but cannot be read, opened or parsed is an error,
// never "no rows": the plan is written back whole, so planning from nothing
// would drop every seat of the stored table.
core::Result<std::vector<PlanRow>> read_table(const atrest::AtRest& store);

// Table + LIST answer -> plan; notes go to `lines`. A folder the server
// marks \Noselect or \NonExistent is never planned.
//
// With `synced` (a run of some folders only: true for the names it syncs)
// every other row stays as stored: listed folders keep their stored name
// and attributes, this account's unlisted rows are carried over, and no
// plane is given to a new folder the run does not sync.
// Fails (with "folder table: ...") when the stored table cannot be read.
core::Result<Plan> build_plan(const atrest::AtRest& store, const std::vector<ListedFolder>& listed,
                              const std::string& account, std::vector<std::string>& lines,
                              const std::function<bool(const std::string&)>& synced = {});

std::optional<uint8_t> lowest_free(const std::set<uint8_t>& used);
std::optional<uint8_t> find_junk(const Plan& plan, const std::string& account);
// Adds a local "Junk" row on the lowest free plane (nothing when full).
std::optional<uint8_t> seat_local_junk(Plan& plan, std::vector<std::string>& lines);
std::optional<uint8_t> find_inbox(const Plan& plan, const std::string& account);
const PlanRow* row_by_plane(const Plan& plan, uint8_t z);

// Writes the rows as the folder table. Errors: "folder table json: {}",
// "store write folder table failed: {}".
core::Status write_table(atrest::AtRest& store, const std::vector<PlanRow>& rows);

// The stored text of a LIST attribute and of a message flag.
std::string attr_text(const std::string& attr);
std::string flag_text(const std::string& flag);
// Custom("...") with backslashes and double quotes escaped.
std::string custom_text(const std::string& raw);

}  // namespace sorvaline::sync
