/*
 * Loads and stores the relay setting as a small JSON file and splits its text into single relays.
 * Trimming happens on reading and splitting, not on writing, so a blank reach can be stored but
 * reads back as nothing.
 */
#include "shell/settings.h"

#include <nlohmann/json.hpp>

#include "core/fs.h"
#include "core/json.h"
#include "shell/app.h"
#include "base/ascii.h"

namespace shell {

std::optional<std::string> read_settings_reach(const std::string& data_dir) {
  auto bytes = core::read_file(join_path(data_dir, "settings.json"), 1 << 20);
  if (!bytes.ok()) return std::nullopt;
  try {
    auto j = nlohmann::json::parse(*bytes);
    if (!j.is_object()) return std::nullopt;
    auto it = j.find("reach");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    std::string r = std::string(base::trim(it->get<std::string>()));
    if (r.empty()) return std::nullopt;
    return r;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

core::Status write_settings(const std::string& data_dir, const std::optional<std::string>& reach) {
  nlohmann::json j = nlohmann::json::object();
  if (reach) j["reach"] = *reach;
  // Mode 0600 limits the file to its owner.
  return core::write_file_atomic(join_path(data_dir, "settings.json"),
                                 core::compact_json(j), 0600);
}

std::vector<std::string> split_relays(const std::optional<std::string>& reach) {
  std::vector<std::string> out;
  if (!reach) return out;
  std::size_t pos = 0;
  // The bound includes the size itself, since pos lands there after a trailing comma; substr then
  // gives an empty piece, which is dropped. "a, ,b" gives a and b.
  while (pos <= reach->size()) {
    std::size_t comma = reach->find(',', pos);
    std::string piece = std::string(base::trim(reach->substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace shell
