// The engine program's answer as the desktop program reads it, the account
// it becomes, the provider hints, the lookup of the program, and real runs
// of stand-in engine scripts (the password must arrive on standard input).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "mailsync/discover.h"
#include "testsupport/files.h"
#include "testsupport/temp_dir.h"

namespace {

using namespace mailsync;

// The tests follow an engine's answer from raw text to a finished account. Tables of canned output
// go straight into the parser and the conversion, then discover_account runs shell scripts written
// by script() and is judged by the account or the error text it returns. Each test that needs
// files has its own temporary folder. The lookup test changes environment variables for the whole
// process and sets PATH back at its end. The last test runs no program and works on the shared
// lookup slot alone.
struct AnswerCase {
  std::string out, err;
  std::string error;  // "" when the answer reads; else the start of the error
  std::string host;
};

// Chatter before the answer is skipped and the first line that starts with a brace wins: in the
// second row the host is imap.example.org, not "second". Blanks and a carriage return around the
// JSON are accepted, but other text after it fails the parse. Standard error is quoted when
// standard output is empty, and with both empty a fixed text is given.
TEST(EngineAnswer, FirstBraceLineOrTheFailure) {
  // Holds no smtp, source or log, so the rows built on it also show that an answer may leave these
  // out.
  const std::string ok = R"({"ok":true,"host":"imap.example.org","port":993,"tls":true,"user":"ann"})";
  // A repeated key is refused inside the nested smtp object too, rather than letting the last one
  // win. Ports must be JSON numbers in range: 70000 is above 65535, -1 is below zero, and "587" in
  // quotes is refused although its digits would fit.
  const std::vector<AnswerCase> cases = {
      {"probing imap.example.org\nchecking mx\n" + ok + "\n", "", "", "imap.example.org"},
      {"  " + ok + "\r\n" + R"({"ok":true,"host":"second"})" + "\n", "", "", "imap.example.org"},
      {ok + " \t\r", "", "", "imap.example.org"},
      {ok + " trailing", "", "engine answer did not parse: ", ""},
      {R"({"ok":true,"ok":false})", "", "engine answer did not parse: a key is given twice", ""},
      {R"({"ok":true,"smtp":{"host":"a","host":"b"}})", "", "engine answer did not parse: a key is given twice", ""},
      {R"({"ok":"yes"})", "", "engine answer did not parse: \"ok\" is not true or false", ""},
      {R"({"ok":true,"port":70000})", "", "engine answer did not parse: \"port\" is not a port number", ""},
      {R"({"ok":true,"port":-1})", "", "engine answer did not parse: \"port\" is not a port number", ""},
      {R"({"ok":true,"smtp":{"port":"587"}})", "", "engine answer did not parse: smtp: \"port\" is not a port number", ""},
      {R"({"ok":true,"log":["a",1]})", "", "engine answer did not parse: \"log\" is not a list of texts", ""},
      {"", "  the engine broke\n", "the engine failed: the engine broke", ""},
      {"no json here\n", "", "the engine said nothing usable", ""},
      {"", "", "the engine said nothing usable", ""},
  };
  for (const auto& c : cases) {
    auto d = read_engine_output(c.out, c.err);
    // An empty expected error selects the success branch. The ASSERT in each branch stops the test
    // before a value or an error that is not there gets read.
    if (c.error.empty()) {
      ASSERT_TRUE(d.ok()) << c.out << " -> " << d.error();
      EXPECT_EQ(d->host, c.host);
    } else {
      ASSERT_FALSE(d.ok()) << c.out;
      // Compares only the start, so the row with trailing text does not pin the JSON library's own
      // wording after the colon.
      EXPECT_EQ(d.error().rfind(c.error, 0), 0u) << c.out << " -> " << d.error();
    }
  }
}

// The limit counts characters, not bytes. The input is 400 two-byte characters, 800 bytes,
// followed by a byte that is never valid in UTF-8; it lies beyond the cut and must not disturb the
// result.
TEST(EngineAnswer, ErrorOutputIsCutAt300Characters) {
  std::string long_err;
  for (int i = 0; i < 400; ++i) long_err += "\xC3\xA9";  // two bytes, one character
  auto d = read_engine_output("", long_err + "\xFF");
  ASSERT_FALSE(d.ok());
  // 300 characters of two bytes each make 600 bytes. A cut at 300 bytes would keep only 150 of
  // them.
  EXPECT_EQ(d.error(), "the engine failed: " + long_err.substr(0, 600));
}

// Calls the parser without the line search. A null smtp must leave the optional empty, not produce
// a server with blank fields, and a missing host or port does not fail the parse.
TEST(EngineAnswer, NullSmtpIsAbsentAndUnknownKeysAreIgnored) {
  auto d = parse_discovery(R"({"ok":true,"smtp":null,"extra":[1,2],"source":"autoconfig","log":["a","b"]})");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_FALSE(d->smtp);
  EXPECT_EQ(d->source, "autoconfig");
  EXPECT_EQ(d->log, (std::vector<std::string>{"a", "b"}));
}

TEST(DiscoveredAccount, FieldsAndDefaults) {
  struct Case {
    std::optional<EngineSmtp> smtp;
    std::string user, name, address;
    std::string want_name, want_user, smtp_host;
    std::uint16_t smtp_port;
    std::string smtp_mode;
    std::string want_address;  // the sending address: set when the login is not the address
  };
  // An SMTP entry without a host is dropped whole: port 25 and mode "none" in the third row become
  // 587 and starttls, the same as with no entry. With a host, only the missing parts are filled
  // in, so port 0 becomes 587.
  const std::vector<Case> cases = {
      {EngineSmtp{"smtp.example.org", 465, "ssl", "named"}, "ann", "Ann", "ann@example.org", "Ann", "ann",
       "smtp.example.org", 465, "ssl", "ann@example.org"},
      {EngineSmtp{"smtp.example.org", 0, "", ""}, "", "", "bob@example.org", "bob", "bob@example.org",
       "smtp.example.org", 587, "starttls", ""},
      {EngineSmtp{"", 25, "none", ""}, "CARL@example.org", "", "carl@example.org", "carl", "CARL@example.org", "", 587,
       "starttls", ""},
      {std::nullopt, "", "", "nobody", "", "nobody", "", 587, "starttls", ""},
  };
  for (const auto& c : cases) {
    EngineDiscovery d;
    d.ok = true;
    d.host = "imap.example.org";
    // Port 143 without TLS must come through as found; a conversion that assumed 993 with TLS
    // would fail here.
    d.port = 143;
    d.tls = false;
    d.user = c.user;
    d.smtp = c.smtp;
    auto a = account_from_discovery(d, c.address, "pw", c.name);
    // Discovery assigns no id; the account leaves the conversion without one.
    EXPECT_EQ(a.id, "");
    EXPECT_EQ(a.name, c.want_name) << c.address;
    EXPECT_EQ(a.user, c.want_user) << c.address;
    EXPECT_EQ(a.address, c.want_address) << c.address;
    EXPECT_EQ(a.pass, "pw");
    EXPECT_EQ(a.host, "imap.example.org");
    EXPECT_EQ(a.port, 143);
    EXPECT_FALSE(a.tls);
    EXPECT_EQ(a.smtp_host, c.smtp_host) << c.address;
    EXPECT_EQ(a.smtp_port, c.smtp_port) << c.address;
    EXPECT_EQ(a.smtp_mode, c.smtp_mode) << c.address;
    EXPECT_EQ(a.auth, "password");
    EXPECT_FALSE(a.smtp_insecure);
  }
}

TEST(ProviderHint, ByExactDomain) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"someone@GMAIL.com", "Gmail signs in"},
      {"someone@mail.gmail.com", ""},
      {"hotmail.com", "Outlook/Microsoft 365"},
      {"a@b@yahoo.com", "Yahoo needs"},
      {"a@example.org", ""},
  };
  for (const auto& [addr, start] : cases) {
    auto h = provider_hint(addr);
    if (start.empty()) {
      EXPECT_FALSE(h) << addr;
    } else {
      ASSERT_TRUE(h) << addr;
      EXPECT_EQ(h->rfind(start, 0), 0u) << addr;
    }
  }
}

// An executable script in `dir`.
std::string script(const testsupport::TempDir& dir, const std::string& name, const std::string& body) {
  // The name may contain a folder, as in "bin/sorvaline"; callers create that folder first.
  std::string path = dir / name;
  // The interpreter line must come first, or the kernel could not execute the file directly.
  testsupport::put(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0700);
  return path;
}

TEST(EngineRun, PasswordOnStandardInputAndTheOutcome) {
  testsupport::TempDir d("mailsync-engine");
  const std::string seen = d / "seen";
  // The script writes its arguments one per line, then the line it reads from standard input, so
  // the file shows what came by which way. It exits with status 3 after a good answer: the answer
  // counts, not the status.
  const std::string engine = script(d, "engine",
                                    "printf '%s\\n' \"$@\" > " + seen + "\nread -r pw\nprintf 'pw=%s\\n' \"$pw\" >> " +
                                        seen + "\necho 'probing'\n"
                                        "echo '{\"ok\":true,\"host\":\"127.0.0.1\",\"port\":993,\"tls\":true,"
                                        "\"smtp\":{\"host\":\"127.0.0.1\",\"port\":587,\"mode\":\"starttls\"}}'\nexit 3\n");
  auto got = discover_account(engine, "ann@example.org", "s3cret pass", "Ann");
  // The streamed error text is evaluated only when the assertion fails, which is when the variant
  // does hold a string.
  ASSERT_TRUE(std::holds_alternative<FoundAccount>(got)) << std::get<std::string>(got);
  EXPECT_EQ(std::get<FoundAccount>(got).account.smtp_host, "127.0.0.1");
  // An engine that does not say how it found the SMTP server: named.
  EXPECT_EQ(std::get<FoundAccount>(got).smtp_how, "named");
  // The arguments hold no password; standard input does.
  EXPECT_EQ(testsupport::slurp(seen), "--discover\nann@example.org\npw=s3cret pass\n");
}

TEST(EngineRun, FailuresBecomeTheLookupsText) {
  testsupport::TempDir d("mailsync-engine");
  struct Case {
    std::string body, want;
  };
  const std::vector<Case> cases = {
      {"echo '{\"ok\":false,\"log\":[\"autoconfig: none\",\"imap.example.org:993 refused\"]}'\n",
       "no working incoming server found for ann@example.org \xE2\x80\x94 tried: autoconfig: none \xC2\xB7 "
       "imap.example.org:993 refused."},
      // A refused password is said first; a server's closing full stop is
      // not doubled.
      {"echo '{\"ok\":false,\"log\":[\"probe ann@example.org@imap.example.org:993 (TLS) \xE2\x80\x94 login: NO "
       "[AUTHENTICATIONFAILED] Authentication failed.\",\"no incoming server accepted these credentials\"]}'\n",
       "the mail server imap.example.org:993 refused this password for ann@example.org \xE2\x80\x94 check the "
       "password and try again. no working incoming server found for ann@example.org \xE2\x80\x94 tried: probe "
       "ann@example.org@imap.example.org:993 (TLS) \xE2\x80\x94 login: NO [AUTHENTICATIONFAILED] Authentication "
       "failed \xC2\xB7 no incoming server accepted these credentials."},
      {"echo '{\"ok\":false,\"log\":[\"domain autoconfig: config names mail.example.org:993 but login failed "
       "\xE2\x80\x94 login: NO bad\"]}'\n",
       "the mail server mail.example.org:993 refused this password for ann@example.org \xE2\x80\x94 check the "
       "password and try again. no working incoming server found for ann@example.org \xE2\x80\x94 tried: domain "
       "autoconfig: config names mail.example.org:993 but login failed \xE2\x80\x94 login: NO bad."},
      {"echo '{\"ok\":false}'\n", "no working incoming server found for ann@example.org."},
      {"echo 'dig: not found' >&2\nexit 1\n", "the engine failed: dig: not found"},
      {"exit 0\n", "the engine said nothing usable"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto engine = script(d, "e" + std::to_string(i), cases[i].body);
    auto got = discover_account(engine, "ann@example.org", "pw", "");
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << cases[i].body;
    EXPECT_EQ(std::get<std::string>(got), cases[i].want);
  }
  // Without an engine path nothing is run, and the text names the missing program.
  auto none = discover_account(std::nullopt, "ann@example.org", "pw", "");
  EXPECT_EQ(std::get<std::string>(none).rfind("the sync engine (sorvaline) was not found", 0), 0u);
  auto gmail = discover_account(script(d, "g", "echo '{\"ok\":false,\"log\":[\"x\"]}'\n"), "me@gmail.com", "pw", "");
  // Pins the order: base sentence, tried list, then the provider's hint. Both sides count bytes,
  // so the three-byte dash does no harm.
  EXPECT_EQ(std::get<std::string>(gmail).find("tried: x. Gmail signs in"),
            std::string("no working incoming server found for me@gmail.com \xE2\x80\x94 ").size());
  // A certificate this machine does not trust says so, and what to do.
  auto cert = discover_account(
      script(d, "c", "echo '{\"ok\":false,\"log\":[\"probe a@x:993 (TLS) \xE2\x80\x94 tls: certificate verify "
                     "failed: unable to get local issuer certificate\"]}'\n"),
      "ann@example.org", "pw", "");
  EXPECT_NE(std::get<std::string>(cert).find("unable to get local issuer certificate. This is a certificate problem"),
            std::string::npos)
      << std::get<std::string>(cert);
  EXPECT_NE(std::get<std::string>(cert).find("SSL_CERT_FILE"), std::string::npos);
}

TEST(EngineRun, AHangingEngineIsKilledAtTheLimit) {
  testsupport::TempDir d("mailsync-engine");
  // With exec the sleep takes the shell's place, so killing the started process ends it. As a
  // child of the shell it could live on and hold the output pipe open.
  auto engine = script(d, "hang", "exec sleep 60\n");
  auto t0 = std::chrono::steady_clock::now();
  auto r = run_engine_discover(engine, "a@b.org", "pw", std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.kind(), core::ErrorKind::timeout);
  EXPECT_EQ(r.error(), "discovery took longer than 90 seconds \xE2\x80\x94 check the network and try again");
  // Far below the script's 60 seconds, so merely waiting for the script to end would fail, yet
  // roomy enough for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

// The order shown is the SORVALINE variable, the sorvaline.path file in the data folder, the
// engine beside the program or in its build tree, then PATH. Each step below adds or spoils one
// candidate while lower ones stay in place.
TEST(EngineLookup, CandidatesInOrder) {
  testsupport::TempDir d("mailsync-lookup");
  const std::string data = d / "data";
  ::mkdir(data.c_str(), 0700);
  const std::string bin = d / "bin";
  ::mkdir(bin.c_str(), 0700);
  const std::string on_path = script(d, "bin/sorvaline", "exit 0\n");
  const std::string named = script(d, "named", "exit 0\n");
  const std::string in_file = script(d, "in-file", "exit 0\n");
  // A program whose folder holds no engine, one that has it beside itself,
  // and one in a build tree, whose engine lies where the build puts it.
  for (const char* dir : {"lone", "app", "build", "build/src", "build/src/main", "build/tools", "build/tools/sorvaline",
                          "build/tools/sorvaline/main"})
    ::mkdir((d / dir).c_str(), 0700);
  // The program file itself is never created; only the folder in its path matters to the lookup.
  const std::string lone = d / "lone/tovu-zedazur";
  const std::string beside = script(d, "app/sorvaline", "exit 0\n");
  const std::string built = script(d, "build/tools/sorvaline/main/sorvaline", "exit 0\n");
  const char* old_path = std::getenv("PATH");
  // Copied because the setenv calls below may invalidate the pointer from getenv.
  std::string keep_path = old_path ? old_path : "";
  ::setenv("PATH", bin.c_str(), 1);

  ::unsetenv("SORVALINE");
  EXPECT_EQ(mail_engine_binary(data, lone), on_path);
  EXPECT_EQ(mail_engine_binary(data, d / "app/tovu-zedazur"), beside);
  EXPECT_EQ(mail_engine_binary(data, d / "build/src/main/tovu-zedazur"), built);
  // The blanks and the newline around the path must be trimmed, or no such file would be found.
  testsupport::put(data + "/sorvaline.path", "  " + in_file + "\n");
  EXPECT_EQ(mail_engine_binary(data, d / "app/tovu-zedazur"), in_file);
  ::setenv("SORVALINE", named.c_str(), 1);
  EXPECT_EQ(mail_engine_binary(data, lone), named);
  // A directory or a missing file is skipped.
  ::setenv("SORVALINE", bin.c_str(), 1);
  // A directory usually carries the execute bit, so a test of that bit alone would accept it.
  EXPECT_EQ(mail_engine_binary(data, lone), in_file);
  ::setenv("SORVALINE", (d / "missing").c_str(), 1);
  testsupport::put(data + "/sorvaline.path", d / "missing");
  EXPECT_EQ(mail_engine_binary(data, lone), on_path);
  ::setenv("PATH", (d / "nowhere").c_str(), 1);
  EXPECT_EQ(mail_engine_binary(data, lone), std::nullopt);

  ::unsetenv("SORVALINE");
  ::setenv("PATH", keep_path.c_str(), 1);
}

// The address is the key: a slow lookup must not put its answer into a slot that by then belongs
// to another address.
TEST(LookupSlot, OnlyTheLookupInTheSlotIsAnswered) {
  State st;
  *st.lookup.lock() = AutoLookup{"b@x.org", std::nullopt};
  deliver_lookup(st, "a@x.org", std::string("late answer for a"));
  EXPECT_FALSE((*st.lookup.lock())->result);
  deliver_lookup(st, "b@x.org", std::string("b failed"));
  EXPECT_EQ(std::get<std::string>(*(*st.lookup.lock())->result), "b failed");
  *st.lookup.lock() = AutoLookup{};  // collected
  deliver_lookup(st, "b@x.org", std::string("again"));
  EXPECT_FALSE((*st.lookup.lock())->result);
}

}  // namespace
