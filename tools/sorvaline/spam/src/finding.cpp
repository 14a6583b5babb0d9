#include "sorvaline/spam/finding.h"

#include <cmath>

#include "sorvaline/stored_message.h"

namespace sorvaline::spam {

Finding finding(std::string_view kind, std::string_view detail, double weight) {
  return Finding{std::string(kind), std::string(detail), weight};
}

nlohmann::json Finding::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j[docs::finding_key::kKind] = kind;
  j[docs::finding_key::kDetail] = detail;
  // std::round rounds halves away from zero, as the stored form wants.
  j[docs::finding_key::kWeight] = std::round(weight * 100.0) / 100.0;
  return j;
}

}  // namespace sorvaline::spam
