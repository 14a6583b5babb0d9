// One row of the folder table 70.0.0.1 (a JSON array of rows): a folder's
// name, the account that owns it, its attributes and its plane.
//
// Both programs write a row with exactly the four keys. They read a row by
// different rules, both kept here: the desktop program drops a row whose
// index is no whole number 1..255 and names a row without a name "?"; the
// sync keeps the low eight bits of any non-negative index (dropping 0) and
// names it "", so that a plane it once handed out is found again whatever
// else a row holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvaline::docs {

struct FolderRow {
  std::string name;
  std::string account;
  std::vector<std::string> attrs;
  std::uint8_t index = 0;
  bool operator==(const FolderRow&) const = default;
};

nlohmann::json folder_row_json(const FolderRow& r);

// The desktop program's reading; none: no object, or index not 1..255.
std::optional<FolderRow> folder_row_from_json(const nlohmann::json& j);

// The sync's reading; none: no object, or an index that is not a
// non-negative integer or whose low eight bits are 0.
std::optional<FolderRow> sync_folder_row(const nlohmann::json& j);

// Whether attrs hold "local" in any ASCII letter case.
bool is_local(const std::vector<std::string>& attrs);

}  // namespace sorvaline::docs
