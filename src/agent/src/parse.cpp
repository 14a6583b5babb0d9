/*
 * Translates between the command's text streams and the agent's types: its output becomes an
 * Output, and an incoming message becomes one JSON object for its input.
 */
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/utf8.h"
#include "core/json.h"

namespace agent {

using nlohmann::json;

Output parse_agent_output(std::string_view text) {
  Output out;
  std::size_t at = 0;
  // With at equal to the size the line is empty and skipped; at then passes the size and the loop
  // ends.
  while (at <= text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = base::trim_unicode(text.substr(at, end - at));  // a CR before LF is white space
    at = end + 1;
    if (line.empty()) continue;
    json j = json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      // A later object's "reply" still replaces this one, since the check for an earlier reply is
      // made for plain lines alone.
      if (!out.reply) out.reply = std::string(line);
      continue;
    }
    if (!j.is_object()) continue;
    if (auto it = j.find("reply"); it != j.end() && it->is_string()) out.reply = it->get<std::string>();
    if (auto it = j.find("call"); it != j.end() && it->is_string()) out.call = it->get<std::string>();
    if (auto it = j.find("kind"); it != j.end() && it->is_string()) out.kind = it->get<std::string>();
    if (auto it = j.find("secs"); it != j.end() && (it->is_number_unsigned() || it->is_number_integer())) {
      if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) {
        const std::uint64_t n = it->is_number_unsigned() ? it->get<std::uint64_t>()
                                                         : static_cast<std::uint64_t>(it->get<std::int64_t>());
        // Clamped in 64 bits before narrowing: 4294967297 gives 8, where narrowing first would
        // give 1. A 0 becomes 1; a negative number doesn't get here and leaves secs as it was.
        out.secs = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, 1, 8));
      }
    }
  }
  return out;
}

std::string agent_input(const std::string& from, const std::string& text, const std::string& own_handle,
                        std::uint64_t ts) {
  json j;  // keys come out in ascending order
  j["from"] = from;
  j["text"] = text;
  j["to"] = own_handle;
  j["ts"] = ts;
  return core::compact_json(j);
}

}  // namespace agent
