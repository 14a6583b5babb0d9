/*
 * Turns the command line into Args by way of one table, kOptions, which drives both the parser and
 * the help text. Start-up passes the result of default_data_dir to parse_args as the store, and
 * --store may then replace it. Parsing stops at the first help option or unknown word. A bad
 * number is not reported as an error: the option's own entry decides what it falls back to.
 */
#include "tovu_app/options.h"

#include <algorithm>

#include "base/decimal.h"

namespace tovu_app {

// An empty XDG_DATA_HOME counts as unset. One trailing slash is absorbed, so "/home/u/" and
// "/home/u" both give "/home/u/.local/share/tovu-contact". An empty result means no usable
// directory, and start-up refuses it unless --store names one. With neither variable set, the name
// is relative to the working directory.
std::string default_data_dir(const char* xdg, const char* home) {
  if (xdg && *xdg) {
    std::string d = xdg;
    return d.back() == '/' ? d + "tovu-contact" : d + "/tovu-contact";
  }
  if (home) {
    std::string h = home;
    // An empty HOME names no home: joined, it would put the data under "/".
    if (h.empty()) return "";
    if (!h.empty() && h.back() == '/') h.pop_back();
    return h + "/.local/share/tovu-contact";
  }
  return "tovu-contact-data";
}

namespace {

using Value = std::optional<std::string>;  // none: the option was the last argument

// None stands for both a missing value and one that parse_decimal turns down, so callers cannot
// tell the two apart. For --stats-poll, none means that no statistics thread is started.
std::optional<std::uint64_t> number(const Value& v, std::uint64_t max) {
  return v ? base::parse_decimal<std::uint64_t>(*v, max) : std::nullopt;
}

// A missing value resets an optional field; a plain field keeps its value.
void set_or_reset(std::optional<std::string>& field, const Value& v) { field = v; }
void set_if_given(std::string& field, const Value& v) {
  if (v) field = *v;
}

// Every option the parser accepts, in the order the help lists them.
constexpr OptionSpec kOptions[] = {
    {"-h", "--help", "", "print this help on standard output and exit", nullptr},
    {"--headless", nullptr, "", "no window: print the gateway address (with its launch token) and serve",
     [](Args& a, const Value&) { a.headless = true; }},
    {"--port", nullptr, "N", "gateway port on 127.0.0.1; 0 lets the system choose (the default)",
     [](Args& a, const Value& v) {
       // A missing value keeps the port as it was, but a rejected one such as "abc" becomes 0,
       // which lets the system choose.
       if (v) a.port = static_cast<std::uint16_t>(number(v, 65535).value_or(0));
     }},
    {"--store", nullptr, "DIR", "data directory (default: tovu-contact under XDG_DATA_HOME or ~/.local/share)",
     [](Args& a, const Value& v) { set_if_given(a.store, v); }},
    {"--key", nullptr, "PATH", "identity key file (default: id.key in the data directory)",
     [](Args& a, const Value& v) { set_or_reset(a.key, v); }},
    {"--handle", nullptr, "NAME", "own handle (default: workhorse)",
     [](Args& a, const Value& v) { set_if_given(a.handle, v); }},
    {"--class", nullptr, "N", "first coordinate byte of published pages, 1 to 255 (default: 7)",
     [](Args& a, const Value& v) {
       // Zero and rejected numbers leave the class unchanged, so the field is only ever set to 1
       // to 255 here.
       if (auto c = number(v, 255); c && *c != 0) a.page_class = static_cast<std::uint8_t>(*c);
     }},
    {"--form-target", nullptr, "C.Z.Y.X", "record where forms submitted from viewed pages are stored",
     [](Args& a, const Value& v) { set_or_reset(a.form_target, v); }},
    {"--ttp", nullptr, "HOST:PORT", "start the direct peer listener on this address",
     [](Args& a, const Value& v) { set_or_reset(a.ttp, v); }},
    {"--allow", nullptr, "PUBHEX", "admit incoming peers with this Ed25519 key (hex; repeat for more)",
     [](Args& a, const Value& v) {
       // Repeats add up here, whereas a repeated single-value option keeps its last value. The key
       // text is not checked until start_direct_listener parses it, where a bad key ends start-up
       // with status 2.
       if (v) a.allow.push_back(*v);
     }},
    {"--reach", nullptr, "R", "relay address(es) to use, comma-separated (default: the saved relay settings)",
     [](Args& a, const Value& v) { set_or_reset(a.reach, v); }},
    {"--agent-cmd", nullptr, "CMD", "shell command that is given each incoming message",
     [](Args& a, const Value& v) { set_or_reset(a.agent_cmd, v); }},
    {"--mail-engine", nullptr, "PATH", "the sorvaline program to run; recorded in sorvaline.path for later starts",
     [](Args& a, const Value& v) { set_or_reset(a.mail_engine, v); }},
    {"--poll", nullptr, "N", "watch the mail accounts for new mail when N is at least 10 (seconds)",
     [](Args& a, const Value& v) { a.poll = number(v, UINT64_MAX); }},
    {"--start", nullptr, "PATH", "path and query the window opens first (default: /)",
     [](Args& a, const Value& v) { set_if_given(a.start, v); }},
    {"--relay", nullptr, "ADDR", "also run a relay listening on ADDR (the program then runs without a window)",
     [](Args& a, const Value& v) { set_or_reset(a.relay, v); }},
    {"--relay-store", nullptr, "DIR", "the relay's folder: its offline mailbox and rendezvous file",
     [](Args& a, const Value& v) { set_or_reset(a.relay_store, v); }},
    {"--stats-poll", nullptr, "N", "print store statistics on standard error every N seconds (N at least 5)",
     [](Args& a, const Value& v) { a.stats_poll = number(v, UINT64_MAX); }},
    {"--bridge-token-file", nullptr, "PATH", "keep the launch token in this file across starts",
     [](Args& a, const Value& v) { set_or_reset(a.bridge_token_file, v); }},
};

const OptionSpec* find_option(const std::string& word) { return base::find_option<Args>(kOptions, word); }

}  // namespace

// The span points into a static array, so it stays valid for the whole run.
std::span<const OptionSpec> option_table() { return kOptions; }

// Built on the first call and kept, so the returned reference stays valid. The option lines come
// from kOptions, but the usage lines above them are written by hand and need their own edit when
// an option is added.
const std::string& usage_text() {
  static const std::string text = [] {
    std::string t =
        "usage: tovu-contact [--headless] [--port N] [--store DIR] [--key PATH]\n"
        "                  [--handle NAME] [--class N] [--form-target C.Z.Y.X]\n"
        "                  [--ttp HOST:PORT] [--allow PUBHEX] [--reach R] [--agent-cmd CMD]\n"
        "                  [--mail-engine PATH]...\n"
        "\n"
        "options:\n";
    t += base::option_lines<Args>(kOptions, 28);
    return t;
  }();
  return text;
}

// Later options overwrite earlier ones, left to right. For help and unknown, args holds only what
// came before the stopping word, and read_options does not use it; the caller must look at kind
// first.
Parsed parse_args(const std::vector<std::string>& argv, const std::string& default_store) {
  Parsed p;
  p.args.store = default_store;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const OptionSpec* o = find_option(argv[i]);
    if (!o) {
      p.kind = Parsed::Kind::unknown;
      p.unknown_arg = argv[i];
      return p;
    }
    // A null apply is what marks the help entry, so a new option without one would print the help.
    if (!o->apply) {
      p.kind = Parsed::Kind::help;
      return p;
    }
    // A valued option consumes the next argument whatever it looks like.
    Value value;
    // Flags have an empty value name and take nothing. For others the extra ++i skips the consumed
    // word: "--key --headless" sets the key path to "--headless" and does not turn headless on. A
    // valued option in last place gets none.
    if (*o->value && i + 1 < argv.size()) value = argv[++i];
    o->apply(p.args, value);
  }
  return p;
}

}  // namespace tovu_app
