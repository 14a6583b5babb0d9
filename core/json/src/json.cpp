/*
 * Wraps nlohmann's parser and serializer so that malformed text becomes an error result and
 * invalid UTF-8 is replaced on output. Both parse functions share one helper that turns the
 * library's exceptions into failures.
 */
#include "core/json.h"

#include <set>
#include <string>
#include <vector>

namespace core {
namespace {

Result<nlohmann::json> parse_with(std::string_view text, const nlohmann::json::parser_callback_t& cb) {
  try {
    return nlohmann::json::parse(text.begin(), text.end(), cb);
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text) { return parse_with(text, nullptr); }

Result<nlohmann::json> parse_json_strict(std::string_view text) {
  // One key set per object still open, so equal keys in sibling or nested objects do not clash: in
  // {"x":{"k":1},"y":{"k":1}} the first inner set is popped before the second `k` arrives.
  std::vector<std::set<std::string>> open;
  std::string dup;
  auto cb = [&](int, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) {
      open.emplace_back();
    } else if (ev == E::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (ev == E::key && !open.empty() && dup.empty()) {
      std::string k = parsed.get<std::string>();
      if (!open.back().insert(k).second) dup = k;
    }
    return true;
  };
  auto v = parse_with(text, cb);
  // A syntax error wins over a duplicate seen before it.
  if (!v) return v;
  if (!dup.empty()) return fail("duplicate field `" + dup + "`");
  return v;
}

bool is_u64(const nlohmann::json& v) { return v.is_number_unsigned(); }

std::string compact_json(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pretty_json(const nlohmann::json& j) {
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace core
