// The desktop program's command line: the option record, its parser and
// the usage text. Pure functions; the environment is passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/option_table.h"
#include <vector>

#include "shell/args.h"

namespace tovu_app {

using Args = shell::Args;

struct Parsed {
  enum class Kind { run, help, unknown } kind = Kind::run;
  Args args;
  std::string unknown_arg;  // for Kind::unknown
};

// The data directory before --store: XDG_DATA_HOME/tovu-contact when set
// and not empty, else HOME/.local/share/tovu-contact, else
// "tovu-contact-data". Null pointers mean unset. An empty HOME (with no
// XDG_DATA_HOME) gives "": there is no data directory to default to.
std::string default_data_dir(const char* xdg_data_home, const char* home);

// Left to right, every argument compared exactly; a valued option takes
// the next argument whatever it is. -h/--help stops at once; an argument
// that is no option stops at once.
Parsed parse_args(const std::vector<std::string>& argv, const std::string& default_store);

// One option of the command line, as the parser applies it and the help
// lists it: its name (and a second name), the word shown for its value
// ("" for an option without one), one line of meaning, and what it does to
// the record: `apply` gets the next argument, or nothing when the option
// was the last one. The help option has no `apply`.
using OptionSpec = base::OptionSpec<Args>;

// Every option parse_args accepts, in the order the help lists them.
std::span<const OptionSpec> option_table();

// The four usage lines, then a line per option with its meaning; each line
// ends in a line feed.
const std::string& usage_text();

}  // namespace tovu_app
