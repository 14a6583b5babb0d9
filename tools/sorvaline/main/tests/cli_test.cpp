#include "sorvaline/cli.h"

#include <sstream>

#include <gtest/gtest.h>

namespace {

using sorvaline::Args;
using sorvaline::Mode;

core::Result<Args> parse(std::vector<std::string> words) { return sorvaline::parse_args(words); }

TEST(ParseArgs, Defaults) {
  auto a = parse({});
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 10993);
  EXPECT_EQ(a->user, "");
  // Whether the option was typed is kept apart from its value, since "--pass" alone also gives an
  // empty password.
  EXPECT_FALSE(a->pass_given);
  EXPECT_FALSE(a->store_given);
  EXPECT_EQ(a->limit, 50u);
  EXPECT_FALSE(a->insecure);
  EXPECT_EQ(sorvaline::choose_mode(*a), Mode::sync);
}

TEST(ParseArgs, ValuesAndTheirEdges) {
  struct Case {
    std::vector<std::string> words;
    std::function<void(const Args&)> check;
  };
  // An unusable number leaves the value as it was: 70000 is past the 16-bit port range, so 10993
  // stays, and "-1" leaves the earlier limit of 7. 18446744073709551616 is 2^64, one more than 64
  // bits hold. An option that ends the line without its value differs by kind: "--port" and
  // "--host" keep the earlier value, while "--user" and "--dump" lose it.
  const Case cases[] = {
      {{"--port", "70000"}, [](const Args& a) { EXPECT_EQ(a.port, 10993); }},
      {{"--port", "imap"}, [](const Args& a) { EXPECT_EQ(a.port, 10993); }},
      {{"--port", "+0993"}, [](const Args& a) { EXPECT_EQ(a.port, 993); }},
      {{"--port", "+"}, [](const Args& a) { EXPECT_EQ(a.port, 10993); }},
      {{"--port", "143", "--port"}, [](const Args& a) { EXPECT_EQ(a.port, 143); }},
      {{"--limit", "7", "--limit", "-1"}, [](const Args& a) { EXPECT_EQ(a.limit, 7u); }},
      {{"--limit", "18446744073709551616"}, [](const Args& a) { EXPECT_EQ(a.limit, 50u); }},
      {{"--host", "a", "--host"}, [](const Args& a) { EXPECT_EQ(a.host, "a"); }},
      {{"--user", "u", "--user"}, [](const Args& a) { EXPECT_EQ(a.user, ""); }},
      {{"--pass"}, [](const Args& a) { EXPECT_TRUE(a.pass_given); EXPECT_EQ(a.pass, ""); }},
      {{"--store"}, [](const Args& a) { EXPECT_TRUE(a.store_given); EXPECT_EQ(a.store, ""); }},
      {{"--user", "--list"}, [](const Args& a) { EXPECT_EQ(a.user, "--list"); EXPECT_FALSE(a.list); }},
      {{"--dump", "70.0.0.1", "--dump"}, [](const Args& a) { EXPECT_FALSE(a.dump.has_value()); }},
      {{"--account", "work"}, [](const Args& a) { EXPECT_EQ(a.account, "work"); }},
  };
  for (const auto& c : cases) {
    auto a = sorvaline::parse_args(c.words);
    // Stops here on an error, because the check below dereferences the result.
    ASSERT_TRUE(a.ok()) << a.error();
    c.check(*a);
  }
}

TEST(ParseArgs, UnknownWords) {
  // Names match exactly, case included, and a value must be its own word, so "--port=993" is
  // unknown as a whole. An empty word is refused too.
  for (std::string w : {"--List", "--port=993", "list", "-l", ""}) {
    auto a = parse({"--list", w});
    ASSERT_FALSE(a.ok()) << w;
    EXPECT_EQ(a.error(), w);
  }
}

// The table is what the parser reads and what the help lists: every name
// in it is accepted (a valued one takes the next word, even "--list"), the
// help option stops at once, and each option has its own line of meaning.
TEST(ParseArgs, TheParserAndTheHelpShareOneTable) {
  const std::string& usage = sorvaline::usage_text();
  std::size_t helps = 0;
  for (const sorvaline::OptionSpec& o : sorvaline::option_table()) {
    // Rebuilds the start of the option's help line: name "--x", alias "-x" and value "N" give "\n
    // --x, -x N".
    std::string head = std::string("\n  ") + o.name + (o.alias ? std::string(", ") + o.alias : "");
    if (*o.value) head += std::string(" ") + o.value;
    // The trailing space keeps a short name from matching the start of a longer one.
    std::size_t at = usage.find(head + " ");
    ASSERT_NE(at, std::string::npos) << o.name;
    // The match begins at the newline before the option, so the search for the line's end starts
    // one character later.
    EXPECT_NE(usage.substr(at, usage.find('\n', at + 1) - at).find(o.meaning), std::string::npos) << o.name;
    for (const char* name : {o.name, o.alias}) {
      if (!name) continue;
      auto a = parse({name, "--list", "--bogus"});
      // An entry without an apply function is the help option, which ends parsing before "--bogus"
      // is reached.
      if (!o.apply) {
        ASSERT_TRUE(a.ok()) << name;
        EXPECT_TRUE(a->help);
        ++helps;
        continue;
      }
      // "--bogus" is reached either way and refused.
      ASSERT_FALSE(a.ok()) << name;
      EXPECT_EQ(a.error(), "--bogus");
      auto b = parse({name, "--list"});
      ASSERT_TRUE(b.ok()) << name;
      // A valued option swallows "--list" as its value, so the flag stays off; a plain one leaves
      // it to be parsed.
      EXPECT_EQ(b->list, !*o.value) << name;
      EXPECT_FALSE(b->help);
    }
  }
  // Counts names, not entries: one help entry with a name and an alias makes two.
  EXPECT_EQ(helps, 2u);
}

TEST(ChooseMode, Precedence) {
  EXPECT_EQ(sorvaline::choose_mode(*parse({"--dump", "1.2.3.4", "--list", "--discover", "a@b"})),
            Mode::discover);
  EXPECT_EQ(sorvaline::choose_mode(*parse({"--dump", "1.2.3.4", "--list"})), Mode::list);
  EXPECT_EQ(sorvaline::choose_mode(*parse({"--dump", "1.2.3.4"})), Mode::dump);
  // A "--dump" without a coordinate leaves no dump request, so the choice falls through to sync.
  EXPECT_EQ(sorvaline::choose_mode(*parse({"--dump"})), Mode::sync);
}

TEST(KeyFromEnv, Forms) {
  const std::string good(64, 'a');
  EXPECT_TRUE(sorvaline::key_from_env(good.c_str()).ok());
  std::string upper = good;
  upper[0] = 'F';
  EXPECT_TRUE(sorvaline::key_from_env(upper.c_str()).ok());
  EXPECT_FALSE(sorvaline::key_from_env(nullptr).ok());
  // One digit short, one too many, a leading space, a letter past "f", and nothing: the length
  // must be exactly 64 and blanks are not trimmed.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), " " + std::string(64, 'a'),
                          std::string(63, 'a') + "g", std::string()}) {
    auto k = sorvaline::key_from_env(bad.c_str());
    ASSERT_FALSE(k.ok()) << bad;
    EXPECT_NE(k.error().find("SORVALINE_KEY_HEX"), std::string::npos);
  }
  // Upper and lower case name the same seed.
  std::string mixed = "00112233445566778899AABBCCDDEEFF00112233445566778899aabbccddeeff";
  std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  EXPECT_EQ(*sorvaline::key_from_env(mixed.c_str()), *sorvaline::key_from_env(lower.c_str()));
}

TEST(DefaultStorePath, UsersOwnDataDirectory) {
  // Builds a fake environment lookup in which a null pointer means the variable is unset.
  auto env = [](const char* xdg, const char* home) {
    return [=](const char* name) -> const char* {
      if (std::string(name) == "XDG_DATA_HOME") return xdg;
      if (std::string(name) == "HOME") return home;
      return nullptr;
    };
  };
  EXPECT_EQ(*sorvaline::default_store_path(env("/x/data", "/home/u")), "/x/data/sorvaline/store.img");
  // An empty XDG_DATA_HOME counts as unset and falls back to HOME.
  EXPECT_EQ(*sorvaline::default_store_path(env("", "/home/u")),
            "/home/u/.local/share/sorvaline/store.img");
  EXPECT_EQ(*sorvaline::default_store_path(env(nullptr, "/home/u")),
            "/home/u/.local/share/sorvaline/store.img");
}

TEST(StripLineEnd, OnlyLineEndCharacters) {
  EXPECT_EQ(sorvaline::strip_line_end("secret\r\n"), "secret");
  // Three trailing characters go in any mix of CR and LF; the space before them stops the
  // trimming, as it may belong to the password.
  EXPECT_EQ(sorvaline::strip_line_end("secret \n\r\n"), "secret ");
  EXPECT_EQ(sorvaline::strip_line_end(""), "");
}

// The run's first steps, before any store is opened.
struct CliRun {
  std::ostringstream out, err;
  int reads = 0;
  // What standard input yields; resetting it makes the read fail instead.
  std::optional<std::string> line = std::string("pw\n");
  // Borrowed, so the string behind it must outlive the run; null means no key is set.
  const char* key = nullptr;
  int operator()(std::vector<std::string> words) {
    sorvaline::Io io{out, err,
                     [this]() -> core::Result<std::string> {
                       ++reads;
                       if (!line) return core::fail("Bad file descriptor");
                       return *line;
                     },
                     [this](const char* n) -> const char* {
                       return std::string(n) == "SORVALINE_KEY_HEX" ? key : nullptr;
                     }};
    return sorvaline::main(words, io);
  }
};

TEST(Main, RefusalsBeforeTheStore) {
  CliRun unknown;
  EXPECT_EQ(unknown({"--lst"}), 2);
  EXPECT_EQ(unknown.err.str(), "unknown argument: --lst\n");

  CliRun nokey;
  // The path could not be opened either, so a message about the key proves the key is checked
  // first.
  EXPECT_EQ(nokey({"--list", "--store", "/nonexistent/x.img"}), 2);
  EXPECT_NE(nokey.err.str().find("SORVALINE_KEY_HEX is not set"), std::string::npos);

  // "--store" with no value would otherwise open a store in the current folder.
  const std::string key(64, 'c');
  for (std::vector<std::string> words : {std::vector<std::string>{"--list", "--store"},
                                         std::vector<std::string>{"--list", "--store", ""}}) {
    CliRun novalue;
    novalue.key = key.c_str();
    EXPECT_EQ(novalue(words), 2);
    EXPECT_EQ(novalue.err.str(), "--store needs the path of a store image\n");
  }

  // A sync without --pass asks standard input, and a failed read is status 2.
  CliRun nostdin;
  nostdin.key = key.c_str();
  nostdin.line.reset();
  // Status 2, not the 101 of a failed open, shows that the password is read before the store is
  // opened.
  EXPECT_EQ(nostdin({"--store", "/nonexistent/x.img"}), 2);
  EXPECT_EQ(nostdin.reads, 1);
  EXPECT_EQ(nostdin.err.str(), "reading the password from stdin failed: Bad file descriptor\n");

  // With --pass, or with --account, standard input is not read.
  CliRun withpass;
  withpass.key = key.c_str();
  EXPECT_EQ(withpass({"--pass", "x", "--store", "/nonexistent/dir/x.img"}), 101);
  EXPECT_EQ(withpass.reads, 0);
  // Finding the text at position 0 is a prefix test; what follows depends on the system.
  EXPECT_EQ(withpass.err.str().rfind("open store: ", 0), 0u) << withpass.err.str();
}

TEST(Main, DiscoveryNeedsNoKeyAndReadsThePassword) {
  CliRun r;
  r.line.reset();
  // No key is set, yet the complaint is about the password; "--list" does not matter because
  // discovery outranks it.
  EXPECT_EQ(r({"--discover", "a@example.org", "--list"}), 2);
  EXPECT_EQ(r.reads, 1);
  EXPECT_EQ(r.err.str(), "reading the password from stdin failed: Bad file descriptor\n");
}

}  // namespace
