// Small looks at the real programs of this folder's tests: the relay's
// held envelopes, a handle's presence as another program sees it, and a
// group made through the groups form.
#pragma once

#include <filesystem>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "testsupport/program.h"

namespace relay_programs {

// The envelope files in the relay's mailbox folder.
inline std::size_t envelopes(const std::filesystem::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    n += name.size() == 37 && name.substr(32) == ".json" && name[16] == '-' && name[23] == '-';
  }
  return n;
}

// Whether `asker`'s relay reports `handle` as away.
inline bool offline_at(const testsupport::Program& asker, const std::string& handle) {
  auto p = nlohmann::json::parse(asker.get("/peers?to=" + handle).body, nullptr, false);
  return p.is_object() && p.value("online", true) == false;
}

// The id of a group made on `p`'s groups form; empty when none was made.
inline std::string make_group(const testsupport::Program& p, const std::string& name, const std::string& members) {
  testsupport::Answer made = p.post("/groups", {{"name", name}, {"members", members}});
  std::smatch id;
  if (made.status != 200 || !std::regex_search(made.body, id, std::regex("/room\\?id=([0-9a-f]+)\">" + name + "<")))
    return "";
  return id[1];
}

}  // namespace relay_programs
