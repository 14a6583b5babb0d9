// One finding of the fixed spam rules: a short kind, a sentence for the
// reader and a weight from 0 to 1. Plain value; no shared state.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace sorvaline::spam {

struct Finding {
  std::string kind;
  std::string detail;
  double weight = 0.0;

  // {"detail","kind","weight"} with the weight rounded to two decimals
  // (halves away from zero). Keys come out in ascending order.
  nlohmann::json to_json() const;

  bool operator==(const Finding&) const = default;
};

Finding finding(std::string_view kind, std::string_view detail, double weight);

}  // namespace sorvaline::spam
