// The start-up sequence in process: real store, real gateway, seams for
// the subsystems that arrive later.
#include "tovu_app/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>

#include "atrest/sidecar.h"
#include "core/crypto/bytes.h"
#include "core/proc/proc.h"
#include "temp_dir.h"
#include "tovu_app/datadir.h"
#include "tovu_app/lifecycle.h"
#include "tovu_app/periodic.h"

namespace tovu_app {
namespace {

using tovu_test::put;
using tovu_test::slurp;
using tovu_test::TempDir;

// The texts are copies taken when start returns. The running program stays in s, so a StartRun has
// to outlive the requests a test sends to it.
struct StartRun {
  Started s;
  std::string out, err;
};

// Calls start with string streams in place of the real ones. out and err therefore hold what
// start-up itself wrote and nothing a later shut_down adds.
StartRun start_with(const std::vector<std::string>& argv, const Subsystems& subs = built_in_subsystems()) {
  std::ostringstream out, err;
  Environment env;  // no XDG/HOME: every test names --store
  StartRun r;
  r.s = start(argv, env, subs, out, err);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// With -i the status line and headers come before the body, so tests can search for "HTTP/1.1 200"
// or a Set-Cookie header. Without -f, curl still succeeds on a 401 and that answer comes back as
// text. A run that fails gives an empty string, in which no expected text is found. Curl's own
// limit of 10 seconds ends before the 15 given to the process.
std::string curl(const std::string& url) {
  auto r = core::proc::run({"curl", "-s", "-i", "--max-time", "10", url}, "", std::chrono::seconds(15));
  return r.ok() ? r->out : "";
}

TEST(Startup, HeadlessServesTheGatewayWithTheToken) {
  TempDir d;
  // A route of the test's own: a bare start-up has no module, so no
  // reading route (the call routes are the calls module's).
  Subsystems subs = built_in_subsystems();
  subs.routes.push_back([](gateway::Routes& routes) { routes.get("/test/json", [](gateway::Ctx& c) { c.json("{}"); }); });
  // Port 0 lets the system choose a free port, so runs don't collide. The port really bound is
  // read back from r.s.port.
  StartRun r = start_with({"--headless", "--store", d.path, "--port", "0"}, subs);
  ASSERT_FALSE(r.s.exit_code) << r.err;
  ASSERT_TRUE(r.s.headless);
  ASSERT_NE(r.s.port, 0);
  std::string prefix = "http://127.0.0.1:" + std::to_string(r.s.port) + "/?t=";
  // rfind with position 0 can match only at the very beginning, so this is a prefix test. The next
  // check then leaves exactly 64 characters for the token.
  ASSERT_EQ(r.s.url.rfind(prefix, 0), 0u);
  EXPECT_EQ(r.s.url.size(), prefix.size() + 64);
  EXPECT_EQ(r.s.pubkey_hex, core::crypto::hex_encode(r.s.app->signing_key.public_key));

  struct stat st {};
  ASSERT_EQ(stat((d / "id.key").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: owner read and write,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The token in the query is accepted and handed back as a cookie. Each curl is a new process
  // without a cookie jar, so the later request without the token carries no credential at all and
  // gets 401.
  std::string answer = curl(public_url(r.s.port, "/test/json") + "?t=" + r.s.app->token);
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("Set-Cookie: tovu_token=" + r.s.app->token + "; HttpOnly; SameSite=Strict; Path=/"),
            std::string::npos);
  EXPECT_NE(curl(public_url(r.s.port, "/test/json")).find("HTTP/1.1 401"), std::string::npos);
}

// Standard error is what logs keep: in every mode its address line names
// the start path without the launch token, while the URL the window or the
// headless user opens carries it.
TEST(Startup, TheWindowUrlLineNeverCarriesTheToken) {
  // mode holds extra arguments, empty for the window mode. The start paths must not contain "t=",
  // because the test searches the whole of standard error for it.
  struct Case {
    std::vector<std::string> mode;
    std::string start;
    bool headless;
  };
  const Case cases[] = {
      {{}, "/mail?folder=3", false},
      {{}, "/", false},
      {{"--headless"}, "/", true},
      {{"--headless"}, "/mail?folder=3", true},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::vector<std::string> argv = {"--store", d.path, "--port", "0", "--start", c.start};
    argv.insert(argv.end(), c.mode.begin(), c.mode.end());
    StartRun r = start_with(argv);
    ASSERT_FALSE(r.s.exit_code) << r.err;
    EXPECT_EQ(r.s.headless, c.headless);
    // The URL meant for opening is compared with window_url, token included. The checks on r.err
    // below cover the other half, the line without it.
    EXPECT_EQ(r.s.url, window_url(r.s.port, c.start, r.s.app->token));
    const std::string addr = "http://127.0.0.1:" + std::to_string(r.s.port) + c.start;
    const std::string said = c.headless ? "tovu-contact: headless gateway at " + addr +
                                              " \xE2\x80\x94 open the address printed on standard output, which "
                                              "carries the launch token\n"
                                        : "tovu-contact: window url " + addr + "\n";
    EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
    // Both sides are booleans: the words "window url" must be missing exactly when the run is
    // headless.
    EXPECT_EQ(r.err.find("window url") == std::string::npos, c.headless) << r.err;
    EXPECT_EQ(r.err.find(r.s.app->token), std::string::npos) << r.err;
    // Looks for the query parameter itself, so a token printed in some altered form after "t="
    // would be caught too.
    EXPECT_EQ(r.err.find("t="), std::string::npos) << r.err;
    // Ends this round's program while its folder still exists; d is removed at the end of the loop
    // body.
    shut_down(r.s, core::net::Deadline::after(std::chrono::seconds(5)));
  }
}

// Each file of the folder with its bytes, owner and mode.
std::map<std::string, std::string> folder_state(const std::string& dir) {
  // Keyed by file name, so two states compare equal whatever order the directory is listed in. A
  // file added or removed changes the map as well.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // lstat describes a symbolic link itself and not its target. The structure starts zeroed, so a
    // failed call leaves zeros rather than stray values.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // One string per file: owner, full mode in decimal, then the bytes of a regular file. Times
    // are left out, so merely reading a file does not count as a change.
    out[e.path().filename().string()] = std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
                                        (e.is_regular_file() ? slurp(e.path().string()) : std::string());
  }
  return out;
}

// A data folder that was once open to others may hold files planted by
// another user: each file start-up, a module or the store reads must be
// this user's and writable by no one else (the key and the token file
// readable by no one else either), or start-up ends at once, naming the
// file, its owner and mode and what to do, with nothing started and no
// file changed. The same folder, clean, starts.
TEST(Startup, PlantedFilesStopStartUpAndACleanFolderStarts) {
  // The folder is built once by a real start and serves as the template that every case below
  // copies.
  TempDir built;
  const std::string token_hex(64, 'a');
  const std::string base = built / "data";
  {
    // This start makes the key and the store's files. It is shut down inside its own scope, so the
    // template is at rest before anything is added or copied.
    StartRun r = start_with({"--headless", "--store", base, "--port", "0"});
    ASSERT_FALSE(r.s.exit_code) << r.err;
    shut_down(r.s, core::net::Deadline::after(std::chrono::seconds(5)));
  }
  // What a used folder holds besides the key and the store's files.
  put(base + "/settings.json", "{}");
  put(base + "/sorvaline.path", "/bin/true");
  put(base + "/inbox.json", "[]");
  put(base + "/peers.json", "{}");
  put(base + "/groups.json", "[]");
  put(base + "/token", token_hex);
  put(base + "/store.lock", "999999999");
  // Brings every file to mode 0600, so a copy differs from an acceptable folder just by the one
  // file a case alters.
  for (const auto& e : std::filesystem::directory_iterator(base)) ::chmod(e.path().c_str(), 0600);

  // secret marks files that others may not even read. For the rest, reading by others is no reason
  // to refuse.
  struct Plant {
    const char* file;
    bool secret;
  };
  const Plant plants[] = {{"id.key", true},       {"token", true},      {"settings.json", false},
                          {"sorvaline.path", false}, {"inbox.json", false}, {"peers.json", false},
                          {"groups.json", false}, {"store.wal", false}, {"store.clean", false},
                          {"store.idx", false},   {"store.lock", false}};
  // says is the text expected right after the file's path. It may stop early, as in the 0606 case,
  // because it is compared as the beginning of the line.
  struct How {
    const char* name;
    uid_t uid;
    mode_t mode;
    bool secrets_only;
    std::string says;
  };
  // The expected messages quote this uid, so they are built at run time. Giving a file to uid
  // 65534 needs the right to change owners, so on Linux an ordinary user fails at the chown check
  // below.
  const uid_t me = ::geteuid();
  const How hows[] = {
      {"another user's", 65534, 0600, false,
       " belongs to another user (owner uid 65534, mode 0600; this user is uid " + std::to_string(me) +
           "), so it is not read: remove it if you did not put it there, or give it to this user (chown)"},
      {"writable by its group", me, 0660, false,
       " may be changed by other users (owner uid " + std::to_string(me) +
           ", mode 0660), so it is not read: remove it if you did not make it, or narrow it (chmod go-w)"},
      {"writable by anyone", me, 0606, false, " may be changed by other users (owner uid " + std::to_string(me) + ", mode 0606)"},
      {"readable by others", me, 0644, true,
       " holds a secret other users may read (owner uid " + std::to_string(me) +
           ", mode 0644), so it is not used: narrow it (chmod 600), and make a new one if others may have read it"},
  };
  for (const Plant& p : plants)
    for (const How& h : hows) {
      // Mode 0644 is refused for id.key and token alone. That gives 11 files times 3 conditions
      // plus 2 more, 35 cases in all.
      if (h.secrets_only && !p.secret) continue;
      SCOPED_TRACE(std::string(p.file) + " " + h.name);
      TempDir d;
      const std::string dir = d / "data";
      std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
      const std::string path = dir + "/" + p.file;
      // The same number is used for owner and group. The assertions matter: if the plant failed
      // silently, start-up would succeed and the case would test nothing.
      ASSERT_EQ(::chown(path.c_str(), h.uid, h.uid), 0);
      ASSERT_EQ(::chmod(path.c_str(), h.mode), 0);
      // Taken after the planting, so the comparison at the end sees changes made by start-up and
      // not the test's own.
      const auto before = folder_state(dir);
      // The token file is named explicitly so that start-up has a reason to read it. The last part
      // of this test shows that its content becomes the launch token.
      StartRun r = start_with({"--headless", "--store", dir, "--port", "0", "--bridge-token-file", dir + "/token"});
      ASSERT_TRUE(r.s.exit_code.has_value());
      EXPECT_EQ(*r.s.exit_code, 1);
      // Files named store.* are reported through opening the store, which adds this prefix:
      // store.wal gives "tovu-contact: opening store: io: " and then the path. The other files are
      // named directly.
      const std::string store = std::string(p.file).rfind("store.", 0) == 0 ? "opening store: io: " : "";
      EXPECT_EQ(r.err.rfind("tovu-contact: " + store + path + h.says, 0), 0u) << r.err;
      // The first newline must be the last character. Empty text would also pass, since size() - 1
      // wraps round to npos, but the prefix check before it rules that out.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
      EXPECT_EQ(r.s.port, 0) << "the gateway started";
      EXPECT_FALSE(r.s.app) << "the program was built";
      EXPECT_EQ(folder_state(dir), before);
    }
  // The same copy and the same arguments without a plant must start, which ties the refusals above
  // to the altered file and not to the folder or the command line.
  TempDir d;
  const std::string dir = d / "data";
  std::filesystem::copy(base, dir, std::filesystem::copy_options::recursive);
  StartRun r = start_with({"--headless", "--store", dir, "--port", "0", "--bridge-token-file", dir + "/token"});
  ASSERT_FALSE(r.s.exit_code) << r.err;
  EXPECT_EQ(r.s.app->token, token_hex);
  shut_down(r.s, core::net::Deadline::after(std::chrono::seconds(5)));
}

TEST(Startup, EarlyFailures) {
  // line is searched for anywhere in the error text, so an entry may be a fragment of the full
  // message.
  struct Case {
    std::vector<std::string> extra;
    int code;
    std::string line;
  };
  // Badly formed arguments exit with 2, while the malformed --form-target value exits with 1. The
  // 62 hex digits are valid hex but make 31 bytes, one short of the 32 a key needs.
  const Case cases[] = {
      {{"--form-target", "1.2.3"}, 1, "tovu-contact: --form-target: \"1.2.3\" is not c.z.y.x\n"},
      {{"--allow", "zz"}, 2, "tovu-contact: --allow zz: not hex: "},
      {{"--allow", std::string(62, 'a')}, 2, "expected 32 bytes, got 31"},
      {{"--bogus"}, 2, "tovu-contact: unknown argument --bogus\n"},
  };
  for (const Case& c : cases) {
    TempDir d;
    std::vector<std::string> argv = {"--headless", "--store", d.path};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    StartRun r = start_with(argv);
    ASSERT_TRUE(r.s.exit_code) << c.extra[0];
    EXPECT_EQ(*r.s.exit_code, c.code) << c.extra[0];
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
  TempDir d;
  // 63 digits is one short of the 64 that make a 32-byte key. Start-up must fail and leave the
  // file as it was; writing a new key over it would lose the old identity.
  put(d / "id.key", std::string(63, 'a'));
  StartRun bad_key = start_with({"--headless", "--store", d.path});
  EXPECT_EQ(bad_key.s.exit_code, 1);
  EXPECT_EQ(slurp(d / "id.key"), std::string(63, 'a'));

  // An empty HOME is no home: nothing is made under "/", the user is told
  // how to name a directory.
  const bool root_had_local = std::filesystem::exists("/.local");
  // start is called directly because start_with leaves home unset, and this case needs it set but
  // empty.
  std::ostringstream out, err;
  Environment empty_home;
  empty_home.home = "";
  Started no_home = start({"--headless", "--port", "0"}, empty_home, built_in_subsystems(), out, err);
  EXPECT_EQ(no_home.exit_code, 1);
  EXPECT_NE(err.str().find("tovu-contact: no data directory: HOME is empty and XDG_DATA_HOME is not set; name one "
                           "with --store DIR\n"),
            std::string::npos)
      << err.str();
  if (!root_had_local) {
    EXPECT_FALSE(std::filesystem::exists("/.local"));
  }

  // Neither a store nor a home is given, so help must be answered before a data directory is
  // needed. A set exit_code means start-up ended, not that it failed: here it is 0.
  StartRun help = start_with({"--headless", "--help"});
  EXPECT_EQ(help.s.exit_code, 0);
  EXPECT_EQ(help.out, usage_text());
}

// A module's state, routes and threads go through the same steps as every
// other module: state in App, its route served, start after the gateway
// listens, stop in reverse order; a failed start stops what had started.
struct CounterState {
  // Atomic because the increment happens in the gateway's handlers, not on the test's thread.
  std::atomic<int> hits{0};
};

TEST(Startup, ModulesJoinThroughTheirOwnSteps) {
  TempDir d;
  std::vector<std::string> events;
  // Builds a module that records its start and stop in events. The callbacks hold events by
  // reference, so it is declared before them and has to outlive every run that uses them.
  auto module = [&](const std::string& name, bool fail) {
    shell::Module m;
    m.name = name;
    m.add_state = [name](shell::ModuleStates& states, const shell::Args& args) {
      // Module a alone adds the counter, yet both routes look it up by type. That makes the state
      // shared between modules.
      if (name == "a" && args.headless) states.add(std::make_shared<CounterState>());
    };
    m.register_routes = [name](gateway::Routes& routes) {
      routes.get("/test/" + name, [](gateway::Ctx& c) {
        // A missing state gives -1 instead of a crash. With it present, the request to a answers 1
        // and the request to b answers 2, which proves that both reach the same object.
        auto* st = c.app.modules.find<CounterState>();
        c.json("{\"hits\":" + std::to_string(st ? ++st->hits : -1) + "}");
      });
    };
    m.start = [&events, name, fail](const shell::ModuleContext& ctx) -> core::Status {
      // Recorded before the failure is returned, so a failed start still appears in events.
      events.push_back("start " + name);
      if (fail) return core::fail("no luck");
      ctx.line(name + " running");
      return core::ok();
    };
    m.stop = [&events, name](core::net::Deadline) { events.push_back("stop " + name); };
    return m;
  };
  Subsystems subs = built_in_subsystems();
  subs.modules = {module("a", false), module("b", false)};
  StartRun r = start_with({"--headless", "--store", d.path, "--port", "0"}, subs);
  ASSERT_FALSE(r.s.exit_code) << r.err;
  // The module passed just "b running"; ctx.line added the program's prefix and the newline.
  EXPECT_NE(r.err.find("tovu-contact: b running\n"), std::string::npos);
  std::string base = "http://127.0.0.1:" + std::to_string(r.s.port);
  EXPECT_NE(curl(base + "/test/a?t=" + r.s.app->token).find("{\"hits\":1}"), std::string::npos);
  EXPECT_NE(curl(base + "/test/b?t=" + r.s.app->token).find("{\"hits\":2}"), std::string::npos);
  // Called directly so that the stop order can be read from events while r is still in scope.
  stop_modules(r.s, core::net::Deadline::after(std::chrono::seconds(1)));
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "start b", "stop b", "stop a"}));

  TempDir d2;
  events.clear();
  // b fails in the middle: a, already started, is stopped; b gets no stop of its own; c is never
  // started.
  subs.modules = {module("a", false), module("b", true), module("c", false)};
  StartRun bad = start_with({"--headless", "--store", d2.path, "--port", "0"}, subs);
  EXPECT_EQ(bad.s.exit_code, 1);
  EXPECT_NE(bad.err.find("tovu-contact: could not start the b module: no luck\n"), std::string::npos);
  EXPECT_EQ(events, (std::vector<std::string>{"start a", "start b", "stop a"}));
}

// A module whose failure lines were fixed before it was one words its
// own failed start: its line as it stands and its exit status.
TEST(Startup, AModuleMayWordItsOwnFailedStart) {
  TempDir d;
  std::vector<std::string> events;
  // This module has no start function, yet it is still stopped when the next one fails. Leaving
  // out a start step does not exempt a module from the stop step.
  shell::Module first;
  first.name = "first";
  first.stop = [&events](core::net::Deadline) { events.push_back("stop first"); };
  shell::Module own;
  own.name = "own";
  own.start = [](const shell::ModuleContext&) -> core::Status { return core::fail(core::ErrorKind::busy, "no thread"); };
  // Receives the error from start and returns the whole line and the exit status. 101 differs from
  // the usual 1, so the check on exit_code shows that this value was used.
  own.start_failure = [](const core::Error& e) { return shell::StartFailure{"own words (" + e.text + ")", 101}; };
  Subsystems subs = built_in_subsystems();
  subs.modules = {first, own};
  StartRun r = start_with({"--headless", "--store", d.path, "--port", "0"}, subs);
  EXPECT_EQ(r.s.exit_code, 101);
  EXPECT_NE(r.err.find("tovu-contact: own words (no thread)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("could not start the own module"), std::string::npos) << r.err;
  EXPECT_EQ(events, (std::vector<std::string>{"stop first"}));
}

// A route with two owners would be answered by whichever the wiring
// registered last: start-up refuses to serve instead, naming both, and no
// module has started.
TEST(Startup, ARouteRegisteredTwiceEndsStartUpNamingBothOwners) {
  struct Case {
    std::string path, line;
  };
  // The first path is claimed by both test modules. The second is already registered under the
  // name desktop before the test's modules are asked, so desktop is named first.
  const Case cases[] = {
      {"/test/x", "tovu-contact: gateway: GET /test/x is registered twice, by mail and by calls\n"},
      {"/badge", "tovu-contact: gateway: GET /badge is registered twice, by desktop and by mail\n"},
  };
  for (const Case& c : cases) {
    TempDir d;
    bool started = false;
    auto module = [&](const std::string& name, const std::string& path) {
      shell::Module m;
      m.name = name;
      m.register_routes = [path](gateway::Routes& routes) {
        routes.get(path, [](gateway::Ctx& ctx) { ctx.json("{}"); });
      };
      m.start = [&started](const shell::ModuleContext&) -> core::Status {
        started = true;
        return core::ok();
      };
      return m;
    };
    Subsystems subs = built_in_subsystems();
    // In the /badge case calls gets a path of its own, which leaves the clash between desktop and
    // mail as the only one.
    subs.modules = {module("mail", c.path), module("calls", c.path == "/badge" ? "/test/y" : c.path)};
    StartRun r = start_with({"--headless", "--store", d.path, "--port", "0"}, subs);
    EXPECT_EQ(r.s.exit_code, 1) << c.path;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    EXPECT_FALSE(started) << c.path;
  }
}

TEST(Startup, RelayMailboxOrDirectoryFailureIsAFailedStart) {
  // {box} stands for the mailbox folder, whose path is known only once the temporary folder
  // exists. The kind decides the wording: other gains "no mailbox: ", while corrupt and io keep
  // their text as it is.
  struct {
    core::ErrorKind kind;
    std::string error, line;
  } cases[] = {
      {core::ErrorKind::other, "creating the mailbox at {box}: Permission denied",
       "tovu-contact: relay: no mailbox: creating the mailbox at {box}: Permission denied\n"},
      {core::ErrorKind::corrupt, "the bindings file {box}/rendezvous.json is damaged (x)",
       "tovu-contact: relay: the bindings file {box}/rendezvous.json is damaged (x)\n"},
      {core::ErrorKind::io, "the relay file {box}/rendezvous.json cannot be read: Permission denied",
       "tovu-contact: relay: the relay file {box}/rendezvous.json cannot be read: Permission denied\n"},
  };
  for (const auto& c : cases) {
    TempDir d;
    // Replaces each {box}, five characters long, until none is left. The search restarts at the
    // front each time, so the inserted path must not contain {box} itself.
    auto fill = [&](std::string t) {
      for (auto at = t.find("{box}"); at != std::string::npos; at = t.find("{box}")) t.replace(at, 5, d / "box");
      return t;
    };
    Subsystems subs = built_in_subsystems();
    RelayServerPlan seen;
    // Stands in for the real relay set-up: it keeps a copy of the plan for the check below, then
    // fails with this case's error.
    subs.prepare_relay = [&](const RelayServerPlan& p) -> core::Result<Subsystems::RelayLoop> {
      seen = p;
      return core::fail(c.kind, fill(c.error));
    };
    StartRun r = start_with({"--store", d.path, "--relay", "127.0.0.1:0", "--relay-store", d / "box"}, subs);
    EXPECT_EQ(r.s.exit_code, 1) << c.error;
    EXPECT_NE(r.err.find(fill(c.line)), std::string::npos) << r.err;
    // --relay-store names just the folder; the bindings file inside it is derived by start-up.
    EXPECT_EQ(seen.rendezvous, d / "box/rendezvous.json");
  }
}

TEST(Startup, RelayRoleRunsHeadless) {
  TempDir d;
  Subsystems subs = built_in_subsystems();
  // Written by the relay's thread and read by the test's. Both are declared before r, so they are
  // still there when r is destroyed.
  std::atomic<bool> served{false}, stopped{false};
  subs.prepare_relay = [&](const RelayServerPlan&) -> core::Result<Subsystems::RelayLoop> {
    return Subsystems::RelayLoop([&](std::stop_token stop) {
      served = true;
      // Wakes the served.wait(false) below, which may already be blocked.
      served.notify_all();
      // Serves until shutdown asks it to stop.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> g(m);
      // The predicate is always false, so only a stop request ends this wait. Reaching the next
      // line therefore means that shutdown asked for it.
      cv.wait(g, stop, [] { return false; });
      stopped = true;
      return core::ok();
    });
  };
  // --headless is not given: the relay role alone must turn it on. The loop above opens no socket,
  // so the port in the address is not bound by it.
  StartRun r = start_with({"--store", d.path, "--relay", "127.0.0.1:1", "--relay-store", d / "box"}, subs);
  ASSERT_FALSE(r.s.exit_code) << r.err;
  EXPECT_TRUE(r.s.headless);
  EXPECT_NE(r.err.find("tovu-contact: relay mailbox at " + (d / "box") + " (7 days by default, 30 days at most)\n"),
            std::string::npos);
  // Blocks until the loop is running. Without this, the check that it has not stopped could pass
  // before the loop had even begun.
  served.wait(false);
  EXPECT_FALSE(stopped);
  // The relay's thread is the program's own: shutdown stops and joins it.
  shut_down(r.s, core::net::Deadline::after(std::chrono::seconds(5)));
  EXPECT_TRUE(stopped);
}

// The side files (inbox, peers, groups) are the messaging module's; its
// own tests read them.
TEST(Startup, ReachIsSplitIntoTheRelayList) {
  TempDir d;
  Subsystems subs = built_in_subsystems();
  StartRun r = start_with({"--headless", "--store", d.path, "--reach", " r1:1/x , r2:2/y "}, subs);
  ASSERT_FALSE(r.s.exit_code) << r.err;
  // --reach used untrimmed, split into the relay list.
  EXPECT_EQ(r.s.app->reach, " r1:1/x , r2:2/y ");
  // Each entry loses the spaces around it, while reach above keeps them.
  EXPECT_EQ(r.s.app->relays, (std::vector<std::string>{"r1:1/x", "r2:2/y"}));
}

TEST(Startup, PlainRecordsAreSealedOnceAndFoldedIntoTheImage) {
  TempDir d;
  const std::string body = "old-plain-body-4e8a";
  {
    // Opened without the sealing layer, so the bodies go to disk in plain form, as in a folder
    // from before sealing.
    auto store = tovustore::durable::DurableStore::open(d / "store.img");
    ASSERT_TRUE(store.ok());
    tovucoords::TovuHeader h;
    for (std::uint8_t i = 0; i < 2; ++i) {
      ASSERT_TRUE(store->put_record(tovucoords::Czyx{3, 0, 0, i}, h, atrest::view(body)).ok());
    }
    // Moves both records into store.img. Start-up then has to rewrite the image itself, and the
    // scope closes the store before that.
    ASSERT_TRUE(store->checkpoint().ok());
  }
  StartRun r = start_with({"--headless", "--store", d.path});
  ASSERT_FALSE(r.s.exit_code) << r.err;
  EXPECT_NE(r.err.find("tovu-contact: sealed 2 record(s) at rest (store.img.bak-atrest kept)\n"), std::string::npos)
      << r.err;
  // Neither the image nor the log keeps the plain bodies once sealed.
  EXPECT_EQ((slurp(d / "store.img") + slurp(d / "store.wal")).find(body), std::string::npos);
  // The backup is the image as it was before sealing, so it still holds the plain text.
  EXPECT_NE(slurp(d / "store.img.bak-atrest").find(body), std::string::npos);
  // Reading through the app's store gives the original body back, so sealing changed the form on
  // disk and not the content.
  auto rec = r.s.app->store.lock()->get_record(tovucoords::Czyx{3, 0, 0, 1});
  ASSERT_TRUE(rec);
  EXPECT_EQ(atrest::to_string(rec->second), body);
}

TEST(Startup, ALogOver16MiBIsFoldedAtStart) {
  TempDir d;
  // The identity is made first because the sealing key comes from it. Start-up then finds the same
  // id.key and can read these records.
  auto id = read_or_create_identity(d / "id.key");
  ASSERT_TRUE(id.ok());
  {
    auto opened = tovustore::durable::DurableStore::open(d / "store.img");
    ASSERT_TRUE(opened.ok());
    atrest::AtRest store(std::move(opened.value()), atrest::key_from_identity(*id));
    tovucoords::TovuHeader h;
    // Seventeen bodies of 1 MiB make the log larger than 16 MiB.
    std::string big(1 << 20, 'p');
    for (std::uint8_t i = 0; i < 17; ++i) {
      ASSERT_TRUE(store.put_record(tovucoords::Czyx{3, 0, 0, i}, h, atrest::view(big)).ok());
    }
    // Flushed but not checkpointed, so everything stays in the log for start-up to fold.
    ASSERT_TRUE(store.flush().ok());
  }
  StartRun r = start_with({"--headless", "--store", d.path});
  ASSERT_FALSE(r.s.exit_code) << r.err;
  // The records were sealed when written, so no sealing pass may run; the fold has to come from
  // the size of the log.
  EXPECT_EQ(r.err.find("sealed"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("tovu-contact: checkpointed a large store at startup\n"), std::string::npos) << r.err;
  EXPECT_LT(r.s.app->store.lock()->wal_len(), 1u << 20);
}

// Closing folds a log past the checkpoint threshold, as the periodic
// thread would; a shorter one is left to the next period (or start).
TEST(Startup, CloseFoldsALongLogOnly) {
  // One size on each side of the 8 MiB threshold: 1 MiB must stay in the log, 9 MiB must be
  // folded.
  for (std::size_t mib : {std::size_t{1}, std::size_t{9}}) {
    TempDir d;
    StartRun r = start_with({"--headless", "--store", d.path});
    ASSERT_FALSE(r.s.exit_code) << r.err;
    std::uint64_t seq_before = 0;
    {
      auto g = r.s.app->store.lock();
      // The sequence number is compared after reopening; a different value shows that a checkpoint
      // took place in between.
      seq_before = g->store().checkpoint_seq();
      tovucoords::TovuHeader h;
      std::string big(1 << 20, 'q');
      for (std::size_t i = 0; i < mib; ++i)
        ASSERT_TRUE(g->put_record(tovucoords::Czyx{3, 0, 1, static_cast<std::uint8_t>(i)}, h, atrest::view(big)).ok());
      ASSERT_TRUE(g->flush().ok());
    }
    shut_down(r.s, core::net::Deadline::after(std::chrono::seconds(5)));
    auto reopened = tovustore::durable::DurableStore::open(d / "store.img");
    ASSERT_TRUE(reopened.ok()) << mib;
    const bool folded = reopened->checkpoint_seq() != seq_before;
    EXPECT_EQ(folded, mib > 8) << mib << " MiB";
    // Folded or not, no record may be lost. The comparison allows for more keys than the test
    // wrote.
    EXPECT_EQ(reopened->keys().size() >= mib, true);
  }
}

TEST(Startup, RecordBodiesAreSealedInEveryStoreFile) {
  TempDir d;
  StartRun r = start_with({"--headless", "--store", d.path});
  ASSERT_FALSE(r.s.exit_code) << r.err;
  const std::string body = "known-body-5f1c2a-must-not-appear";
  tovucoords::TovuHeader h;
  // The title belongs to the header, which is not sealed. Finding it in the files proves that the
  // record got there, so the missing body is not just a missing record.
  h.title = "known-title-visible";
  {
    auto g = r.s.app->store.lock();
    ASSERT_TRUE(g->put_record(tovucoords::Czyx{3, 0, 0, 9}, h, atrest::view(body)).ok());
    ASSERT_TRUE(g->flush().ok());
  }
  // Reads image and log together, because the checkpoint below moves the record from one to the
  // other.
  auto files = [&] { return slurp(d / "store.img") + slurp(d / "store.wal"); };
  EXPECT_EQ(files().find(body), std::string::npos);
  EXPECT_NE(files().find("known-title-visible"), std::string::npos);
  ASSERT_TRUE(r.s.app->store.lock()->checkpoint().ok());
  EXPECT_EQ(files().find(body), std::string::npos);
  EXPECT_NE(files().find("known-title-visible"), std::string::npos);
  auto back = r.s.app->store.lock()->get_record(tovucoords::Czyx{3, 0, 0, 9});
  ASSERT_TRUE(back);
  EXPECT_EQ(atrest::to_string(back->second), body);
}

TEST(Periodic, CheckpointAndStatsSteps) {
  TempDir d;
  StartRun r = start_with({"--headless", "--store", d.path});
  ASSERT_FALSE(r.s.exit_code) << r.err;
  shell::App& app = *r.s.app;
  {
    auto g = app.store.lock();
    tovucoords::TovuHeader h;
    ASSERT_TRUE(g->put_record(tovucoords::Czyx{3, 0, 0, 1}, h, atrest::view("hello")).ok());
  }
  std::uint64_t len = app.store.lock()->wal_len();
  ASSERT_GT(len, 0u);
  std::ostringstream quiet, loud;
  EXPECT_TRUE(checkpoint_step(app, len, quiet));  // exactly at the threshold: no fold
  EXPECT_EQ(quiet.str(), "");
  // With the threshold one byte below the length, the log is just past it and is folded. The
  // message gives the length before the fold.
  EXPECT_TRUE(checkpoint_step(app, len - 1, loud));
  EXPECT_EQ(loud.str(), "tovu-contact: checkpointed a " + std::to_string(len) + "-byte log at startup-style fold\n");
  EXPECT_EQ(app.store.lock()->wal_len() < len, true);

  std::ostringstream stats;
  EXPECT_TRUE(stats_step(app, stats));
  EXPECT_EQ(stats.str().rfind("tovu-contact: store stats hot_records=", 0), 0u);

  // The exception leaves the block while the guard is held. From then on the lock counts as
  // failed, and both steps must report false instead of working on a store left half changed.
  try {
    auto g = app.store.lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  std::ostringstream after;
  // A threshold of 0 would let any non-empty log be folded, so the size cannot be what holds this
  // step back.
  EXPECT_FALSE(checkpoint_step(app, 0, after));
  EXPECT_FALSE(stats_step(app, after));
}

TEST(Periodic, StatsLine) {
  // The values are given by position and all differ, so two swapped fields would show in the text.
  // The share is hot bytes over disk bytes: 1536 / 4096 = 0.375, printed as 37.5%.
  tovustore::durable::StoreStats s{1, 2, 1536, 4096, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(stats_line(s),
            "tovu-contact: store stats hot_records=1 disk_records=2 hot_bytes=1536 disk_bytes=4096 warm_records=3 "
            "warm_bytes=4 ram_share=37.5% hot_hits=5 disk_reads=6 hot_cap=7 evictions=8 writes=9");
  // An empty store has 0 disk bytes, so the division has to be avoided and the share printed as
  // 0.0%.
  tovustore::durable::StoreStats zero{};
  EXPECT_NE(stats_line(zero).find("ram_share=0.0%"), std::string::npos);
}

}  // namespace
}  // namespace tovu_app
