// The desktop program's parsed command line (parsed by tovu_app). It sits
// here so every module's start can read the options it owns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell {

struct Args {
  std::string store;  // the data directory
  std::optional<std::string> key;
  std::string handle = "workhorse";
  std::optional<std::string> form_target;
  std::string start = "/";
  std::optional<std::string> ttp;
  std::vector<std::string> allow;
  std::optional<std::string> relay;
  std::optional<std::string> reach;
  std::optional<std::string> relay_store;
  std::optional<std::string> agent_cmd;
  std::optional<std::string> mail_engine;
  std::optional<std::string> bridge_token_file;
  std::optional<std::uint64_t> poll;
  std::optional<std::uint64_t> stats_poll;
  std::uint16_t port = 0;
  std::uint8_t page_class = 7;
  bool headless = false;
};

}  // namespace shell
