// The records of the address book 70.0.0.6: a contact (an element of
// "contacts") and a distribution list (an element of "lists").
//
// The writers put every key (key-sorted objects); the readers take a
// default for a missing or wrongly typed key, keep every element and never
// fail.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvaline::docs {

struct Zedazur {
  std::string id, name, email;
  bool operator==(const Zedazur&) const = default;
};

struct DistList {
  std::string id, name, note;
  std::vector<std::string> members;
  bool operator==(const DistList&) const = default;
};

nlohmann::json zedazur_json(const Zedazur& z);
Zedazur zedazur_from_json(const nlohmann::json& j);
nlohmann::json dist_list_json(const DistList& l);
// Members: the string elements trimmed, empty ones dropped.
DistList dist_list_from_json(const nlohmann::json& j);

}  // namespace sorvaline::docs
