/*
 * Turns the command words into an Args record, driven by one constant table that also supplies the
 * help text, so an option added there is both parsed and listed. parse_args looks each word up,
 * takes the following word for an option that wants a value, and lets the entry's function write
 * the field. choose_mode then settles which mode wins when several were asked for, and
 * strip_line_end trims the password line.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "sorvaline/cli.h"
#include "base/decimal.h"

namespace sorvaline {
namespace {

using Value = std::optional<std::string>;  // none: the option was the last word

// A bad or missing number keeps the value the field had.
template <class T>
void set_number(T& field, const Value& v, std::uint64_t max) {
  // Both callers pass the largest value of the field's type as max, so a number within it survives
  // the cast unchanged.
  if (v)
    if (auto n = base::parse_decimal<std::uint64_t>(*v, max)) field = static_cast<T>(*n);
}

// Every option the parser accepts, in the order the help lists them.
constexpr OptionSpec kOptions[] = {
    {"-h", "--help", "", "print this help on standard output and exit", nullptr},
    {"--discover", nullptr, "ADDRESS",
     "find the mail servers of ADDRESS (password on standard input) and print one JSON line",
     [](Args& a, const Value& v) { a.discover = v; }},
    {"--list", nullptr, "", "print the store's folders, message counts, accounts and rules",
     [](Args& a, const Value&) { a.list = true; }},
    {"--dump", nullptr, "C.Z.Y.X", "print the header and body of the record at this coordinate",
     [](Args& a, const Value& v) { a.dump = v; }},
    {"--store", nullptr, "PATH", "the store image (default: sorvaline/store.img in the user's data directory)",
     [](Args& a, const Value& v) {
       // A --store with no word after it leaves an empty path but still sets store_given, so main
       // refuses the run instead of using the default store.
       a.store = v.value_or("");
       a.store_given = true;
     }},
    {"--account", nullptr, "ID|NAME", "sync the account of the store with this id or name",
     [](Args& a, const Value& v) { a.account = v; }},
    {"--host", nullptr, "HOST", "IMAP server to sync from without --account (default: 127.0.0.1)",
     [](Args& a, const Value& v) {
       // A missing word keeps the default host here, whereas --user and --pass become empty.
       if (v) a.host = *v;
     }},
    {"--port", nullptr, "N", "its port (default: 10993)",
     [](Args& a, const Value& v) { set_number(a.port, v, 65535); }},
    {"--user", nullptr, "USER", "its login name", [](Args& a, const Value& v) { a.user = v.value_or(""); }},
    {"--pass", nullptr, "PASSWORD", "its password (without it the password is read from standard input)",
     [](Args& a, const Value& v) {
       // pass_given is set even when the word is missing; main then goes on with an empty password
       // and does not read standard input.
       a.pass = v.value_or("");
       a.pass_given = true;
     }},
    {"--limit", nullptr, "N", "keep the newest N messages of each folder (default: 50)",
     [](Args& a, const Value& v) { set_number(a.limit, v, UINT64_MAX); }},
    {"--insecure", nullptr, "", "do not check the IMAP server's certificate",
     [](Args& a, const Value&) { a.insecure = true; }},
};

const OptionSpec* find_option(const std::string& word) { return base::find_option<Args>(kOptions, word); }

}  // namespace

std::span<const OptionSpec> option_table() { return kOptions; }

const std::string& usage_text() {
  static const std::string text = [] {
    std::string t =
        "usage: sorvaline [--store PATH] (--list | --dump C.Z.Y.X | --discover ADDRESS | [--account ID|NAME]\n"
        "                 [--host HOST] [--port N] [--user USER] [--pass PASSWORD] [--limit N] [--insecure])\n"
        "Without --list, --dump or --discover it syncs one account into the store.\n"
        "SORVALINE_KEY_HEX (64 hex digits) is the identity seed that opens the store.\n"
        "\n"
        "options:\n";
    t += base::option_lines<Args>(kOptions, 24);
    return t;
  }();
  return text;
}

core::Result<Args> parse_args(std::span<const std::string> words) {
  Args a;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const OptionSpec* o = find_option(words[i]);
    // The error is the bare word; main puts "unknown argument: " before it.
    if (!o) return core::fail(words[i]);
    // Words after the help option are not looked at, but an unknown word before it has already
    // failed the parse.
    if (!o->apply) {
      a.help = true;
      return a;
    }
    // The next word, if any, taken whole (even one that starts with "--").
    Value value;
    // An empty value word marks an option that takes none. Advancing i consumes the value, so
    // "--user --list" sets user to "--list" and leaves list false.
    if (*o->value && i + 1 < words.size()) value = words[++i];
    o->apply(a, value);
  }
  return a;
}

Mode choose_mode(const Args& a) {
  if (a.discover) return Mode::discover;
  if (a.list) return Mode::list;
  if (a.dump) return Mode::dump;
  return Mode::sync;
}

// "abc \r\n" becomes "abc ": the space stays, since it may belong to the password. The empty test
// comes first so that a line of nothing but line ends does not reach back() on an empty string.
std::string strip_line_end(std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

}  // namespace sorvaline
