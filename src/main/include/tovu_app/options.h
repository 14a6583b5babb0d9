// The desktop program's command line: the option record, its parser and
// the usage text. Pure functions; the environment is passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tovu_app {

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

struct Parsed {
  enum class Kind { run, help, unknown } kind = Kind::run;
  Args args;
  std::string unknown_arg;  // for Kind::unknown
};

// The data directory before --store: XDG_DATA_HOME/tovu-contact when set
// and not empty, else HOME/.local/share/tovu-contact, else
// "tovu-contact-data". Null pointers mean unset.
std::string default_data_dir(const char* xdg_data_home, const char* home);

// Left to right, every argument compared exactly; a valued option takes
// the next argument whatever it is. -h/--help stops at once; an argument
// that is no option stops at once.
Parsed parse_args(const std::vector<std::string>& argv, const std::string& default_store);

// The four usage lines, each ending in a line feed.
const std::string& usage_text();

// An optional "+" before digits, digits only, no overflow of `max`.
std::optional<std::uint64_t> parse_unsigned(const std::string& text, std::uint64_t max);

}  // namespace tovu_app
