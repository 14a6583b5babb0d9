#include "sorvaline/spam/finding.h"

#include <cmath>

namespace sorvaline::spam {

Finding finding(std::string_view kind, std::string_view detail, double weight) {
  return Finding{std::string(kind), std::string(detail), weight};
}

nlohmann::json Finding::to_json() const {
  nlohmann::json j = nlohmann::json::object();
  j["kind"] = kind;
  j["detail"] = detail;
  // std::round rounds halves away from zero, as the stored form wants.
  j["weight"] = std::round(weight * 100.0) / 100.0;
  return j;
}

}  // namespace sorvaline::spam
