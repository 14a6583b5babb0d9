// The sealing service's answer: a JSON object whose "ok" says whether the
// request was done.
#include <nlohmann/json.hpp>

#include "mail/sealed.h"

namespace relay {

bool confirms(std::string_view answer) {
  auto doc = nlohmann::json::parse(answer.begin(), answer.end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  auto ok = doc.find("ok");
  return ok != doc.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace relay
