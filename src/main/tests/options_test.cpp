/*
 * Pins down how the command line becomes Args, where the data directory falls when none is given,
 * and that the usage text and the parser agree with the option table. Most tests go through
 * parse_ok, which expects a normal run; those for help and unknown words call parse_args directly
 * and look at the kind of result. The last two walk option_table() itself, so a new entry is
 * covered without a change here.
 */
#include "tovu_app/options.h"

#include <gtest/gtest.h>

namespace tovu_app {
namespace {

// EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so can't be
// used in a function that returns Args.
Args parse_ok(const std::vector<std::string>& argv) {
  Parsed p = parse_args(argv, "/default");
  EXPECT_EQ(p.kind, Parsed::Kind::run);
  return p.args;
}

TEST(Options, Defaults) {
  Args a = parse_ok({});
  EXPECT_EQ(a.store, "/default");
  EXPECT_EQ(a.handle, "workhorse");
  EXPECT_EQ(a.start, "/");
  EXPECT_EQ(a.port, 0);
  EXPECT_EQ(a.page_class, 7);
  EXPECT_FALSE(a.headless);
  EXPECT_FALSE(a.key || a.poll || a.stats_poll || a.reach || a.relay);
}

// A number that can't be used leaves the option as it was instead of stopping the program: 70000
// is beyond the 65535 a port can hold, and class 300 is beyond 255. As it was means the earlier
// value, not the default: after class 9, a class 0 still leaves 9.
TEST(Options, Numbers) {
  struct Case {
    std::vector<std::string> argv;
    std::uint16_t port;
    std::uint8_t cls;
  };
  const Case cases[] = {
      {{"--port", "+8080"}, 8080, 7},  {{"--port", "abc"}, 0, 7},     {{"--port", "70000"}, 0, 7},
      {{"--port", "+"}, 0, 7},         {{"--port", "1", "--port"}, 1, 7}, {{"--port", " 1"}, 0, 7},
      {{"--class", "12"}, 0, 12},      {{"--class", "0"}, 0, 7},      {{"--class", "300"}, 0, 7},
      {{"--class", "x"}, 0, 7},        {{"--class", "9", "--class", "0"}, 0, 9},
  };
  for (const Case& c : cases) {
    Args a = parse_ok(c.argv);
    EXPECT_EQ(a.port, c.port) << c.argv[0] << " " << (c.argv.size() > 1 ? c.argv[1] : "");
    EXPECT_EQ(a.page_class, c.cls) << c.argv[1];
  }
  EXPECT_EQ(parse_ok({"--poll", "5"}).poll, 5u);
  EXPECT_FALSE(parse_ok({"--poll", "-5"}).poll);
  // Unlike --port, a final --poll without a value clears the one given before.
  EXPECT_FALSE(parse_ok({"--poll", "5", "--poll"}).poll);
  // This is 2^64 - 1, the largest 64-bit value; one more must leave the option unset, not wrap
  // round to 0.
  EXPECT_EQ(parse_ok({"--stats-poll", "18446744073709551615"}).stats_poll, 18446744073709551615ull);
  EXPECT_FALSE(parse_ok({"--stats-poll", "18446744073709551616"}).stats_poll);
}

TEST(Options, ValuesAndMissingValues) {
  EXPECT_EQ(parse_ok({"--store"}).store, "/default");
  // A missing value clears an earlier key, while a trailing --allow below adds nothing and keeps
  // the list.
  EXPECT_FALSE(parse_ok({"--key", "a", "--key"}).key);
  EXPECT_EQ(parse_ok({"--handle"}).handle, "workhorse");
  Args a = parse_ok({"--allow", "k1", "--allow", "k2", "--allow"});
  EXPECT_EQ(a.allow, (std::vector<std::string>{"k1", "k2"}));
  // A valued option takes the next argument whatever it is.
  Args b = parse_ok({"--handle", "--headless"});
  EXPECT_EQ(b.handle, "--headless");
  EXPECT_FALSE(b.headless);
  Args c = parse_ok({"--headless", "--store"});
  EXPECT_TRUE(c.headless);
  EXPECT_EQ(c.store, "/default");
  // An empty value still counts as given, so reach is set to an empty string, not left unset.
  EXPECT_EQ(parse_ok({"--reach", ""}).reach, "");
  EXPECT_EQ(parse_ok({"--store", "rel/dir"}).store, "rel/dir");
}

// Arguments are read from left to right and the first help or unknown word decides, so swapping -h
// and --bogus swaps the outcome.
TEST(Options, HelpAndUnknownStopAtOnce) {
  EXPECT_EQ(parse_args({"--port", "1", "--help"}, "/d").kind, Parsed::Kind::help);
  EXPECT_EQ(parse_args({"-h", "--bogus"}, "/d").kind, Parsed::Kind::help);
  Parsed p = parse_args({"--bogus", "-h"}, "/d");
  EXPECT_EQ(p.kind, Parsed::Kind::unknown);
  EXPECT_EQ(p.unknown_arg, "--bogus");
  EXPECT_EQ(parse_args({"--port=80"}, "/d").unknown_arg, "--port=80");
}

// A null or empty first argument falls through to the second. For the second the two differ: null
// gives a relative folder name, empty gives an empty path.
TEST(Options, DataDirectory) {
  EXPECT_EQ(default_data_dir("/x", "/home/u"), "/x/tovu-contact");
  EXPECT_EQ(default_data_dir("", "/home/u"), "/home/u/.local/share/tovu-contact");
  EXPECT_EQ(default_data_dir(nullptr, "/home/u"), "/home/u/.local/share/tovu-contact");
  EXPECT_EQ(default_data_dir(nullptr, nullptr), "tovu-contact-data");
  EXPECT_EQ(default_data_dir(nullptr, ""), "");
  EXPECT_EQ(default_data_dir("", ""), "");
  EXPECT_EQ(default_data_dir("/x", ""), "/x/tovu-contact");
}

TEST(Options, UsageKeepsItsFourLinesThenListsEveryOption) {
  const std::string& u = usage_text();
  EXPECT_EQ(u.rfind("usage: tovu-contact [--headless] [--port N] [--store DIR] [--key PATH]\n"
                    "                  [--handle NAME] [--class N] [--form-target C.Z.Y.X]\n"
                    "                  [--ttp HOST:PORT] [--allow PUBHEX] [--reach R] [--agent-cmd CMD]\n"
                    "                  [--mail-engine PATH]...\n\n",
                    0),
            0u)
      << u;
  ASSERT_EQ(u.back(), '\n');
  for (const OptionSpec& o : option_table()) {
    // Each option's own line: its names, its value word and its meaning.
    std::string head = std::string("  ") + o.name + (o.alias ? std::string(", ") + o.alias : "");
    if (*o.value) head += std::string(" ") + o.value;
    // The newline ties the match to the start of a line, and the space after it keeps a name from
    // matching a longer one that begins the same way.
    std::size_t at = u.find("\n" + head + " ");
    ASSERT_NE(at, std::string::npos) << o.name;
    // The line runs from at + 1 up to the next newline; the final - 1 makes up for the newline
    // skipped in front.
    std::string line = u.substr(at + 1, u.find('\n', at + 1) - at - 1);
    EXPECT_NE(std::string(o.meaning), "") << o.name;
    EXPECT_EQ(line.substr(line.size() - std::string(o.meaning).size()), o.meaning) << line;
  }
}

// The table is what the parser reads: every name in it is accepted, a
// valued one takes the next argument, and a word that is in no entry is
// refused.
TEST(Options, TheParserAcceptsExactlyTheTable) {
  std::size_t help = 0;
  for (const OptionSpec& o : option_table()) {
    for (const char* name : {o.name, o.alias}) {
      if (!name) continue;
      Parsed p = parse_args({name, "--headless"}, "/d");
      // An entry without an apply function is the help entry, which ends parsing instead of
      // changing Args.
      if (!o.apply) {
        EXPECT_EQ(p.kind, Parsed::Kind::help) << name;
        ++help;
        continue;
      }
      ASSERT_EQ(p.kind, Parsed::Kind::run) << name;
      // A valued option swallows "--headless"; after a flag it is an option.
      EXPECT_EQ(p.args.headless, !*o.value) << name;
    }
  }
  EXPECT_EQ(help, 2u);  // -h and --help
  // Near misses: wrong case, one dash, a value joined with =, no dashes, a name run on, and an
  // empty word.
  for (const char* w : {"--Help", "-help", "--store=x", "headless", "--relaystore", ""}) {
    EXPECT_EQ(parse_args({w}, "/d").kind, Parsed::Kind::unknown) << w;
  }
}

}  // namespace
}  // namespace tovu_app
