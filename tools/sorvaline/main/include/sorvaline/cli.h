// The `sorvaline` command line: option parsing, mode choice, store opening
// and the list and dump modes. The program's main is a thin call of
// sorvaline::main, so every behaviour can be tested without a process.
//
// Single-threaded: one run parses, opens the store where the mode needs it,
// carries the mode out and returns the exit status.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "base/option_table.h"
#include <variant>

#include "atrest/atrest.h"
#include "core/result.h"

namespace sorvaline {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // sync failed, no record at a coordinate
inline constexpr int kExitBadInput = 2;   // bad argument, coordinate, account, stdin, key
inline constexpr int kExitNoStore = 101;  // the store cannot be opened

struct Args {
  std::string host = "127.0.0.1";
  std::uint16_t port = 10993;
  std::string user;
  std::string pass;
  bool pass_given = false;  // without it a sync reads the password from stdin
  std::string store;
  bool store_given = false;  // without it the user's own data directory is used
  std::uint64_t limit = 50;
  std::optional<std::string> account;
  std::optional<std::string> discover;
  std::optional<std::string> dump;
  bool list = false;
  bool insecure = false;
  bool help = false;  // -h or --help: the usage text, nothing else
};

enum class Mode { discover, list, dump, sync };

// One option of the command line, as the parser applies it and the help
// lists it: its name (and a second name), the word shown for its value
// ("" for an option without one), one line of meaning, and what it does to
// the record: `apply` gets the next word, or nothing when the option was
// the last word. The help option has no `apply`.
using OptionSpec = base::OptionSpec<Args>;

// Every option parse_args accepts, in the order the help lists them.
std::span<const OptionSpec> option_table();

// The usage lines, then a line per option with its meaning.
const std::string& usage_text();

// Left to right; -h or --help stops at once with `help` set. Error: the
// first word that is no option.
core::Result<Args> parse_args(std::span<const std::string> words);
Mode choose_mode(const Args& args);

// Where a run reads and writes; tests replace every piece.
struct Io {
  std::ostream& out;
  std::ostream& err;
  // One line of standard input with its line end, or the read error's text.
  std::function<core::Result<std::string>()> read_line;
  std::function<const char*(const char*)> getenv;
};

// An Io on the process's own streams and environment.
Io process_io();

// The password line: trailing CR and LF characters removed, nothing else.
std::string strip_line_end(std::string line);

// The identity seed from SORVALINE_KEY_HEX (exactly 64 hex digits, no
// white space), and the record key derived from it. Error: the refusal text.
core::Result<atrest::Key> key_from_env(const char* value);

// The default store image: <data>/sorvaline/store.img, where <data> is
// XDG_DATA_HOME when set and not empty, else ~/.local/share. Error when
// neither it nor the home directory can be found.
core::Result<std::string> default_store_path(const std::function<const char*(const char*)>& getenv);
// Creates the image's directory (and missing parents) with mode 0700.
core::Status ensure_private_dir(const std::string& image_path);

// Opens the store in the engine's mode and checks that the key opens its
// sealed records. On failure: the exit status and the line for stderr.
struct OpenFailure {
  int status;
  std::string message;
};
std::variant<atrest::AtRest, OpenFailure> open_store(const std::string& path, const atrest::Key& key);

int list_cmd(const atrest::AtRest& store, std::ostream& out);
int dump_cmd(const atrest::AtRest& store, const std::string& text, Io& io);
int sync_cmd(atrest::AtRest& store, const Args& args, const std::string& store_path,
             const std::string& password, Io& io);
int discover_cmd(const Args& args, Io& io);

// The whole program over the words after the program name.
int main(std::span<const std::string> words, Io& io);

}  // namespace sorvaline
