// One saved draft, an element of the drafts document 70.0.0.9, with the
// files kept with it (their bytes stored as padded standard Base64).
//
// The writers put every key (key-sorted objects); the readers take a
// default for a missing or wrongly typed key and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvaline::docs {

struct DraftAttach {
  std::string name, mime;
  std::vector<std::uint8_t> bytes;
  bool operator==(const DraftAttach&) const = default;
};

struct Draft {
  std::string id, to, cc, subject, body, account;
  std::vector<DraftAttach> attachments;
  std::int64_t at = 0;
  bool operator==(const Draft&) const = default;
};

nlohmann::json draft_json(const Draft& d);
std::optional<Draft> draft_from_json(const nlohmann::json& j);  // none: "id" not a string
nlohmann::json draft_attach_json(const DraftAttach& a);
// Every element gives a file; "b64" that is not canonical gives no bytes.
DraftAttach draft_attach_from_json(const nlohmann::json& j);

}  // namespace sorvaline::docs
