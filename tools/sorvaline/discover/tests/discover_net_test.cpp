// Discovery against real servers in a private network namespace: an HTTPS
// server with autoconfig documents, Dovecot (reached on 993/143 through a
// forwarder), a dig stand-in first on PATH, and listeners for the SMTP
// probe. Host names come from a private hosts file; nothing leaves the
// machine.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/proc/proc.h"
#include "netns.h"
#include "sorvaline/discover/discover.h"
#include "testsupport/program.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace sorvaline::discover;

namespace {

// Runs discovery end to end against servers that are started once and shared by every Net test.
// SetUpTestSuite builds the whole environment and keeps an error as a string in static members,
// which SetUp turns into a skip or a failure before each test body. Most tests then call discover,
// try_login, unique_hosts or probe_smtp in this process and compare the exact log lines, since the
// log shows which steps ran and in what order. The last tests start the built engine and desktop
// programs and check their output or pages.
const char* kRepo = "../../../..";  // tests run in their own source folder
const char* kPython = "/usr/bin/python3";

const char* kHosts[] = {"autoconfig.d1.test",     "d2.test",          "d3.test",
                        "autoconfig.d3.test",     "autoconfig.mx1.d3.test", "autoconfig.localhost",
                        "ispdb.test",             "autoconfig.d5.test", "imap.d5.test",
                        "autoconfig.d6.test",     "d6.test"};

struct Users {
  const char* name;
  const char* pass;
} kUsers[] = {{"ann@d1.test", "pw-one"}, {"carol", "pw-two"},    {"dave@d3.test", "pw-three"},
              {"ann@localhost", "pw-four"}, {"erin@d6.test", "pw-six"}};

// A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits each line at its first '=', so a value may contain more of them: "A=b=c" gives A the
// value "b=c". Lines without '=' are skipped, and a repeated key keeps its last value.
std::map<std::string, std::string> read_env(const fs::path& p) {
  std::map<std::string, std::string> env;
  std::istringstream in(slurp(p));
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// A listening socket on 127.0.0.1:port; the kernel completes connections
// from its backlog, which is all the SMTP probe needs.
class Listener {
 public:
  explicit Listener(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the port be bound again while connections from an earlier listener are still in
    // TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // GoogleTest's fatal assertions cannot be used in a constructor, so the outcome is kept for
    // the test to check through ok().
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
  }
  ~Listener() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Fixture whose state is all static, because the servers live for the whole suite and not for one
// test. An empty skip_ and an empty setup_error_ together mean that the servers are up.
class Net : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without the namespace nothing may be started or mounted. Returning here leaves the pointers
    // null and dovecot_ empty, so TearDownTestSuite has nothing to stop.
    if (!netns::failure().empty()) {
      skip_ = "no private network namespace: " + netns::failure();
      return;
    }
    // Must come before setup(), which writes every file it makes below dir_.
    tmp_ = new testsupport::TempDir("discover-net");
    dir_ = tmp_->path;
    setup_error_ = setup();
  }

  // Returns an empty string on success and a message otherwise, so setup() can pass the first
  // error straight up. A program that could not be run and one that ended with a non-zero status
  // are both errors; the second adds what the program wrote to stderr.
  static std::string run(const std::vector<std::string>& argv, std::chrono::milliseconds t = 60s) {
    auto r = core::proc::run(argv, "", t);
    if (!r) return r.error();
    if (r->status != 0) return argv[0] + " failed: " + r->err;
    return "";
  }

  // The order matters. Dovecot comes first because its env file names the CA that goes into the
  // trust bundle and the ports the forwarder needs; the certificates must exist before the bundle
  // and the web server use them. The first failing step ends the setup, and its message fails each
  // test.
  static std::string setup() {
    // Dovecot with the users of every case.
    std::string svc = std::string(kRepo) + "/scripts/services/dovecot";
    std::string envfile = dir_ + "/dovecot.env";
    if (auto e = run({svc, "start", envfile}); !e.empty()) return e;
    // Filled only after a successful start. TearDownTestSuite takes an empty map to mean that
    // there is no Dovecot to stop.
    dovecot_ = read_env(envfile);
    for (const auto& u : kUsers)
      if (auto e = run({svc, "add-user", envfile, u.name, u.pass}); !e.empty()) return e;

    // A CA and one certificate for every test name.
    std::string ca = dir_ + "/ca", srv = dir_ + "/srv";
    // Makes a self-signed root, valid for two days. The basicConstraints and keyUsage extensions
    // mark it as allowed to sign certificates, and -nodes leaves the key unencrypted so that no
    // later step asks for a passphrase.
    if (auto e = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                      "-subj", "/CN=discovery test CA", "-keyout", ca + ".key", "-out", ca + ".pem",
                      "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                      "keyUsage=critical,keyCertSign,cRLSign"});
        !e.empty())
      return e;
    // Clients match a host name against this list, so every name served over HTTPS must be in it.
    // The loop gives "subjectAltName=DNS:localhost,DNS:autoconfig.d1.test,DNS:d2.test" and so on.
    std::string san = "subjectAltName=DNS:localhost";
    for (const char* h : kHosts) san += std::string(",DNS:") + h;
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before openssl reads it below. The other files written this way rely on the same thing.
    std::ofstream(dir_ + "/srv.ext") << san << "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    if (auto e = run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=localhost",
                      "-keyout", srv + ".key", "-out", srv + ".csr"});
        !e.empty())
      return e;
    // The names are given through -extfile because the signing request was made without them; its
    // subject is only localhost. -CAcreateserial makes the serial number file that a new CA does
    // not have yet.
    if (auto e = run({"openssl", "x509", "-req", "-in", srv + ".csr", "-CA", ca + ".pem", "-CAkey",
                      ca + ".key", "-CAcreateserial", "-days", "2", "-extfile", dir_ + "/srv.ext",
                      "-out", srv + ".pem"});
        !e.empty())
      return e;

    // The namespace's view of names and trusted roots.
    std::string hosts = "127.0.0.1 localhost";
    for (const char* h : kHosts) hosts += std::string(" ") + h;
    std::ofstream(dir_ + "/hosts") << hosts << "\n";
    // Adds the test CA and Dovecot's CA to the system roots, so both servers pass normal
    // certificate checks without any test-only switch in the code under test. The system file has
    // to be read before the bind below, which puts this bundle in its place.
    std::ofstream(dir_ + "/bundle.pem") << slurp("/etc/ssl/certs/ca-certificates.crt")
                                        << slurp(ca + ".pem") << slurp(dovecot_["DOVECOT_CA"]);
    std::string why;
    if (!netns::bind_file(dir_ + "/hosts", "/etc/hosts", &why)) return why;
    if (!netns::bind_file(dir_ + "/bundle.pem", "/etc/ssl/certs/ca-certificates.crt", &why))
      return why;

    // The dig stand-in answers for d3.test only and notes its arguments.
    fs::create_directories(dir_ + "/bin");
    // Each call appends its arguments to dig.log, each followed by '|', as in
    // "+short|MX|d1.test|". The third argument is the domain. The first answer has capitals and a
    // trailing dot, so it only leads to autoconfig.mx1.d3.test if discovery normalizes it; the
    // second is not a valid host name.
    std::ofstream(dir_ + "/bin/dig")
        << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << dir_ << "/dig.log\necho >> " << dir_
        << "/dig.log\ncase \"$3\" in d3.test) printf '10 MX1.D3.test.\\n20 bad_host!.d3.test.\\n' ;; esac\n";
    // A file created by a stream has no execute permission, and without it the PATH search would
    // pass over the script.
    fs::permissions(dir_ + "/bin/dig", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    setenv("PATH", (dir_ + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

    auto web = core::proc::start({kPython, "testdata/autoconfig_server.py", "testdata/www",
                                  srv + ".pem", srv + ".key", "443", dir_ + "/http.log",
                                  dir_ + "/http.ready"},
                                 {false, false, false});
    if (!web) return web.error();
    web_ = new core::proc::Child(std::move(*web));
    // Each pair is the port to listen on and the Dovecot port behind it, so clients can use the
    // standard 993 and 143 while Dovecot keeps the ports from its env file.
    auto fwd = core::proc::start({kPython, "testdata/forward.py", dir_ + "/fwd.ready",
                                  "993:" + dovecot_["DOVECOT_IMAPS_PORT"],
                                  "143:" + dovecot_["DOVECOT_IMAP_PORT"]},
                                 {false, false, false});
    if (!fwd) return fwd.error();
    fwd_ = new core::proc::Child(std::move(*fwd));
    // Starting a process does not mean that it is listening yet. Waiting for both ready files
    // keeps the first test from being refused by a server that is still coming up.
    if (!testsupport::eventually([&] { return fs::exists(dir_ + "/http.ready") && fs::exists(dir_ + "/fwd.ready"); }, 10s))
      return "the test servers did not start";
    return "";
  }

  // Also runs after a setup that stopped halfway: deleting a null pointer does nothing, and
  // Dovecot is only stopped if its env file was read. tmp_ goes last because the stop command
  // still needs dovecot.env from that directory.
  static void TearDownTestSuite() {
    delete web_;
    delete fwd_;
    web_ = fwd_ = nullptr;
    if (!dovecot_.empty())
      (void)core::proc::run({std::string(kRepo) + "/scripts/services/dovecot", "stop",
                             dir_ + "/dovecot.env"},
                            "", 30s);
    delete tmp_;
    tmp_ = nullptr;
  }

  // A skip or a fatal failure in SetUp keeps the test body from running, so no test meets a
  // half-built environment.
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    if (!setup_error_.empty()) FAIL() << setup_error_;
  }

  static Options opts() {
    Options o;
    // Points the ISPDB lookup at a name from kHosts, so the local web server answers it.
    o.ispdb_base = "https://ispdb.test";
    return o;
  }
  // Documents and probes reach Dovecot through the forwarder.
  static std::string imaps() { return "993"; }
  static std::string imap() { return "143"; }
  // Reads the file anew on each call, so it holds the requests of the earlier tests as well.
  static std::string http_log() { return slurp(dir_ + "/http.log"); }

  static inline testsupport::TempDir* tmp_ = nullptr;
  static inline std::string dir_, skip_, setup_error_;
  static inline std::map<std::string, std::string> dovecot_;
  static inline core::proc::Child* web_ = nullptr;
  static inline core::proc::Child* fwd_ = nullptr;
};

TEST_F(Net, DomainAutoconfigWithOutgoingServer) {
  auto out = discover("ann@d1.test", "pw-one", opts());
  ASSERT_TRUE(out.found) << ::testing::PrintToString(out.log);
  // The first source gave a working login, so there is nothing to report: only sources that failed
  // leave a line.
  EXPECT_TRUE(out.log.empty()) << ::testing::PrintToString(out.log);
  EXPECT_EQ(out.found->host, "localhost");
  EXPECT_EQ(std::to_string(out.found->port), imaps());
  EXPECT_TRUE(out.found->tls);
  EXPECT_EQ(out.found->user, "ann@d1.test");
  const std::string url =
      "https://autoconfig.d1.test/mail/config-v1.1.xml?emailaddress=ann%40d1.test";
  EXPECT_EQ(out.found->source, "domain autoconfig (" + url + ")");
  // The smtp element wins over the submission one before it.
  ASSERT_TRUE(out.smtp);
  EXPECT_EQ(out.smtp->host, "smtp.d1.test");
  EXPECT_EQ(out.smtp->mode, "starttls");
  EXPECT_EQ(out.smtp->port, 587);
  // "named" means that the server came from the document. No probe was needed, and smtp.d1.test
  // does not even resolve here.
  EXPECT_EQ(out.smtp->how, "named");
  EXPECT_NE(http_log().find("autoconfig.d1.test /mail/config-v1.1.xml?emailaddress=ann%40d1.test"),
            std::string::npos);
  // The MX query was made even though the domain's own document already gave the answer.
  EXPECT_NE(slurp(dir_ + "/dig.log").find("+short|MX|d1.test|"), std::string::npos);
}

// The root's trailing dot names the same domain.
TEST_F(Net, TrailingDotDomain) {
  auto out = discover("ann@d1.test.", "pw-one", opts());
  ASSERT_TRUE(out.found) << ::testing::PrintToString(out.log);
  EXPECT_EQ(out.found->user, "ann@d1.test");
  EXPECT_EQ(out.found->source,
            "domain autoconfig (https://autoconfig.d1.test/mail/config-v1.1.xml?emailaddress=ann%40d1.test)");
}

TEST_F(Net, WellKnownStartTlsAndSmtpProbe) {
  // Plain port 25 answers, but is never chosen by the probe.
  Listener plain(25);
  ASSERT_TRUE(plain.ok());
  auto out = discover("carol@d2.test", "pw-two", opts());
  ASSERT_TRUE(out.found) << ::testing::PrintToString(out.log);
  ASSERT_EQ(out.log.size(), 1u);
  // autoconfig.d2.test is not in kHosts, so the fetch fails on the name. The log reports this as a
  // missing config, and the well-known address on d2.test then supplies the server.
  EXPECT_EQ(out.log[0],
            "domain autoconfig: no config at "
            "https://autoconfig.d2.test/mail/config-v1.1.xml?emailaddress=carol%40d2.test");
  EXPECT_FALSE(out.found->tls);
  EXPECT_EQ(std::to_string(out.found->port), imap());
  EXPECT_EQ(out.found->user, "carol");
  ASSERT_TRUE(out.smtp);
  EXPECT_EQ(out.smtp->mode, "starttls");
  EXPECT_EQ(out.smtp->port, 587);
  EXPECT_EQ(out.smtp->host, "localhost");
  EXPECT_EQ(out.smtp->how, "guessed") << "nothing listens on 587 or 465";

  // Now only 465 answers. The probe tries 587 first, is refused, and goes on to 465, which it
  // reports with mode "ssl".
  Listener ssl(465);
  ASSERT_TRUE(ssl.ok());
  auto probe = probe_smtp("localhost");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->mode, "ssl");
  EXPECT_EQ(probe->port, 465);
  EXPECT_EQ(probe->how, "answered");
  {
    // With both ports open 587 wins, because the probe returns at the first port that accepts a
    // connection. The inner scope closes this listener again.
    Listener sub(587);
    auto first = probe_smtp("localhost");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->port, 587);
  }
  // A host that does not resolve gives no result at all; the guess of 587 is kept for hosts that
  // have an address.
  EXPECT_FALSE(probe_smtp("no-such-host.test"));
}

TEST_F(Net, MailExchangerAutoconfigAfterUnusableDocuments) {
  auto out = discover("dave@d3.test", "pw-three", opts());
  ASSERT_TRUE(out.found) << ::testing::PrintToString(out.log);
  const std::string q = "?emailaddress=dave%40d3.test";
  // The whole log is compared, so the order of the sources is fixed too: domain autoconfig, then
  // well-known, then the mail exchanger. The bad exchanger name must not add a line either.
  std::vector<std::string> want = {
      "domain autoconfig: no config at https://autoconfig.d3.test/mail/config-v1.1.xml" + q,
      "well-known: https://d3.test/.well-known/autoconfig/mail/config-v1.1.xml" + q +
          " — server only offers OAuth2 — no password login",
  };
  EXPECT_EQ(out.log, want);
  EXPECT_EQ(out.found->source,
            "mx autoconfig (https://autoconfig.mx1.d3.test/mail/config-v1.1.xml" + q + ")");
  // The exchanger with an unusable name was never asked for.
  EXPECT_EQ(http_log().find("bad_host"), std::string::npos);
}

TEST_F(Net, HeuristicProbeAfterFailedConfig) {
  auto out = discover("ann@localhost", "pw-four", opts());
  ASSERT_TRUE(out.found) << ::testing::PrintToString(out.log);
  EXPECT_EQ(out.found->source, "heuristic login probe");
  EXPECT_EQ(out.found->host, "localhost");
  EXPECT_EQ(out.found->port, 993);
  EXPECT_TRUE(out.found->tls);
  EXPECT_EQ(out.found->user, "ann@localhost");
  // Three lines for the config sources, then eight failed probes: two hosts (imap. and
  // mail.localhost) times two ports times two user names. The next host, localhost itself, takes
  // the full address on 993 at the first try and adds no line. Stopping here on a short log also
  // keeps the indexing below in range.
  ASSERT_GE(out.log.size(), 11u) << ::testing::PrintToString(out.log);
  // rfind with position 0 tests for a prefix. The text after "login: " is the server's own
  // wording, so it is left out of the comparison.
  EXPECT_EQ(out.log[0].rfind("domain autoconfig: config names localhost:" + imaps() +
                                 " but login failed — login: ",
                             0),
            0u)
      << out.log[0];
  EXPECT_EQ(out.log[1],
            "well-known: no config at "
            "https://localhost/.well-known/autoconfig/mail/config-v1.1.xml?emailaddress=ann%40localhost");
  EXPECT_EQ(out.log[2], "ispdb: no config at https://ispdb.test/v1.1/localhost");
  // Names that do not resolve are still probed, on both ports and names.
  EXPECT_EQ(out.log[3].rfind("probe ann@localhost@imap.localhost:993 (TLS) — resolve: ", 0), 0u)
      << out.log[3];
  EXPECT_EQ(out.log[4].rfind("probe ann@imap.localhost:993 (TLS) — resolve: ", 0), 0u);
  EXPECT_EQ(out.log[5].rfind("probe ann@localhost@imap.localhost:143 (STARTTLS) — resolve: ", 0), 0u);
  EXPECT_EQ(out.log[7].rfind("probe ann@localhost@mail.localhost:993 (TLS)", 0), 0u);
  EXPECT_EQ(out.log.size(), 11u);
  ASSERT_TRUE(out.smtp);
  EXPECT_EQ(out.smtp->host, "localhost");
}

// try_login reports a failed login with the kind "denied", and discovery then leaves out port 143
// of that host. Both user names are still tried on 993 first.
TEST_F(Net, RefusedPasswordSkipsStartTls) {
  Options o = opts();
  auto out = discover("ann@localhost", "wrong", o);
  EXPECT_FALSE(out.found);
  EXPECT_FALSE(out.smtp);
  std::string all;
  // Ending each line with a newline lets a search pin the end of a line, as the "skip" check below
  // does.
  for (const auto& l : out.log) all += l + "\n";
  EXPECT_NE(all.find("probe ann@localhost@localhost:993 (TLS) — login: "), std::string::npos) << all;
  EXPECT_NE(all.find("probe ann@localhost:993 (TLS) — login: "), std::string::npos) << all;
  EXPECT_NE(all.find("skip localhost:143 — the password was already rejected on :993\n"),
            std::string::npos);
  // A probe line has '@' right before the host, while the skip line reads "skip localhost:143".
  // Searching with the '@' therefore finds only real login attempts.
  EXPECT_EQ(all.find("@localhost:143"), std::string::npos) << all;
  EXPECT_EQ(out.log.back(), "no incoming server accepted these credentials");
}

TEST_F(Net, LoginProbeSteps) {
  // One row for each step at which try_login can stop, told apart by the prefix of the error. Both
  // imap.d5.test rows reach Dovecot, whose certificate is for another name. On 993 the handshake
  // comes first, so the prefix is "tls: "; on 143 the client has already written its STARTTLS
  // command, which makes it "starttls: " and not "greeting: ".
  struct Case {
    Cfg cfg;
    std::string password, error_prefix;  // empty prefix: logs in
  } cases[] = {
      {{"localhost", "carol", std::nullopt, 993, false}, "pw-two", ""},
      {{"localhost", "carol", std::nullopt, 143, true}, "pw-two", ""},
      {{"localhost", "carol", std::nullopt, 993, false}, "nope", "login: "},
      {{"nowhere.test", "carol", std::nullopt, 993, false}, "pw-two", "resolve: "},
      {{"localhost", "carol", std::nullopt, 1, false}, "pw-two", "connect: connection refused"},
      {{"imap.d5.test", "carol", std::nullopt, 993, false}, "pw-two",
       "tls: certificate verify failed: hostname mismatch"},
      {{"imap.d5.test", "carol", std::nullopt, 143, true}, "pw-two",
       "starttls: certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    auto r = try_login(c.cfg, c.password);
    if (c.error_prefix.empty()) {
      EXPECT_TRUE(r.ok()) << c.cfg.host << ":" << c.cfg.port << " " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.cfg.host << ":" << c.cfg.port;
      EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << r.error();
    }
  }
}

TEST_F(Net, HostsOnTheSameAddressAreProbedOnce) {
  // All test names point at 127.0.0.1; a name that does not resolve stays.
  auto hosts = unique_hosts({"autoconfig.d1.test", "nowhere.test", "d2.test", "localhost"});
  EXPECT_EQ(hosts, (std::vector<std::string>{"autoconfig.d1.test", "nowhere.test"}));
}

TEST_F(Net, SpentBudget) {
  Options o = opts();
  // With no time at all, both the config stage and the host stage stop before their first attempt.
  // Each leaves one line, and the closing line still follows.
  o.budget = 0ms;
  auto out = discover("ann@localhost", "pw-four", o);
  std::vector<std::string> want = {"time budget reached while reading configs",
                                   "time budget reached while probing hosts",
                                   "no incoming server accepted these credentials"};
  EXPECT_EQ(out.log, want);
  EXPECT_FALSE(out.found);
}

TEST_F(Net, CertificateForAnotherNameIsNotFound) {
  // The password does not matter here: the certificate check fails before the login step, so no
  // credentials are sent to the server.
  auto out = discover("frank@d5.test", "pw", opts());
  ASSERT_FALSE(out.log.empty());
  EXPECT_EQ(out.log[0].rfind("domain autoconfig: config names imap.d5.test:" + imaps() +
                                 " but login failed — tls: certificate verify failed",
                             0),
            0u)
      << out.log[0];
  EXPECT_FALSE(out.found);
}

TEST_F(Net, RedirectsOnlyToHttps) {
  auto out = discover("erin@d6.test", "pw-six", opts());
  ASSERT_TRUE(out.found) << ::testing::PrintToString(out.log);
  ASSERT_EQ(out.log.size(), 1u);
  // fetch lets curl follow redirects to https only. A redirect to another scheme ends the transfer
  // with an error, which the log shows as a missing config.
  EXPECT_EQ(out.log[0].rfind("domain autoconfig: no config at https://autoconfig.d6.test/", 0), 0u);
  EXPECT_EQ(out.found->source.rfind("well-known (https://d6.test/.well-known/", 0), 0u);
  EXPECT_EQ(out.found->user, "erin@d6.test");
}

// The engine program's discover mode, fed like the desktop program feeds it.
TEST_F(Net, DiscoverModeFoundAndNotFound) {
  struct Case {
    std::string address, input;
    bool ok;
  } cases[] = {{"carol@d2.test", "pw-two\r\n", true}, {"not-an-address", "x\n", false}};
  for (const auto& c : cases) {
    std::FILE* in = fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    char* buf = nullptr;
    size_t len = 0;
    // buf and len are only valid once the stream is flushed or closed, so the text is copied after
    // fclose. The buffer then belongs to the caller and needs free.
    std::FILE* out = open_memstream(&buf, &len);
    // The status is 0 for the refused address as well; the caller learns the outcome from "ok" in
    // the JSON.
    EXPECT_EQ(run_discover_mode(c.address, in, out, stderr, opts()), 0);
    std::fclose(in);
    std::fclose(out);
    std::string text(buf, len);
    free(buf);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;  // exactly one line
    // ordered_json keeps the keys in the order of the text. Plain json would sort them, and the
    // key order check below could then never fail.
    auto j = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(j["ok"].get<bool>(), c.ok);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> want = c.ok ? std::vector<std::string>{"host", "log", "ok", "port", "smtp",
                                                                    "source", "tls", "user"}
                                         : std::vector<std::string>{"log", "ok"};
    EXPECT_EQ(keys, want) << text;
  }
}

// The engine program itself, started the way the desktop program starts
// it: two arguments, the password line on standard input.
TEST_F(Net, EngineProgramPrintsOneLine) {
  if (!fs::exists(SORVALINE_BIN)) GTEST_SKIP() << "sorvaline is not built in this tree";
  struct Case {
    std::string address, password;
    std::string starts;
  } cases[] = {
      {"carol@d2.test", "pw-two\n", "{\"host\":\"localhost\",\"log\":[\"domain autoconfig: no config at "},
      {"ann@localhost", "wrong\r\n", "{\"log\":[\"domain autoconfig: config names localhost:993"},
      {"nobody", "x\n", "{\"log\":[\"\\\"nobody\\\" is not an email address\"],\"ok\":false}\n"},
  };
  for (const auto& c : cases) {
    auto r = core::proc::run({SORVALINE_BIN, "--discover", c.address}, c.password, 90s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(r->err, "");
    // The "nobody" row gives the entire answer with its newline, as that address is refused before
    // any lookup. The other rows only fix the beginning.
    EXPECT_EQ(r->out.rfind(c.starts, 0), 0u) << r->out;
    EXPECT_EQ(r->out.find('\n'), r->out.size() - 1) << r->out;
    auto j = nlohmann::json::parse(r->out);
    EXPECT_EQ(j["ok"].get<bool>(), c.address == "carol@d2.test");
  }
}

}  // namespace

namespace {

// The desktop program as the README's first command builds it: no engine
// setting and none on PATH, so only the engine of its own build serves.
// "find my settings" then gets as far as the confirm step, which says what
// answered; a refused password says so plainly.
TEST_F(Net, DesktopProgramFindsItsOwnEngineAndShowsWhatAnswered) {
  if (!fs::exists(TOVU_ZEDAZUR_BIN) || !fs::exists(SORVALINE_BIN))
    GTEST_SKIP() << "the desktop program or the engine is not built in this tree";
  testsupport::TempDir d("discover-desktop");
  testsupport::Program p(TOVU_ZEDAZUR_BIN, d / "data", {}, {"SORVALINE=", "PATH=" + dir_ + "/bin:/usr/bin:/bin"});
  ASSERT_TRUE(p.up()) << p.log();
  // If one of these directories held an engine, the test could pass without the one from the
  // program's own build.
  for (const std::string& dir : {dir_ + "/bin", std::string("/usr/bin"), std::string("/bin")})
    ASSERT_FALSE(fs::exists(dir + "/sorvaline")) << "an engine on the program's PATH would hide the fault";

  struct Case {
    std::string address, password;
    std::vector<std::string> shown;  // on the page the lookup ends with
  } cases[] = {
      {"ann@localhost", "pw-four",
       {"found the servers for ann@localhost", "imap localhost:993 tls \xE2\x80\x94 answered, and the password logged in",
        "(found by heuristic login probe)", "login ann@localhost",
        "smtp localhost:587 starttls \xE2\x80\x94 a guess: nothing answered on ports 587 or 465 of localhost",
        "add this account"}},
      // A login that is not the address: the address is what it sends as.
      {"carol@d2.test", "pw-two", {"login carol</li><li>sends as carol@d2.test", "add this account"}},
      {"ann@localhost", "wrong",
       {"the mail server localhost:993 refused this password for ann@localhost \xE2\x80\x94 check the password"}},
  };
  for (const auto& c : cases) {
    auto a = p.post("/mail/settings/auto?folder=0", {{"email", c.address}, {"pass", c.password}});
    ASSERT_EQ(a.status, 303) << a.body;
    // The address has to be encoded as in the program's own link: "ann@localhost" becomes
    // "ann%40localhost".
    const std::string wait = "/mail/settings/auto?email=" + urlenc(c.address) + "&folder=0";
    std::string page;
    // The POST only starts the lookup and redirects, so the page is fetched until the waiting text
    // is gone. page keeps the last body for the checks that follow.
    ASSERT_TRUE(testsupport::eventually(
        [&] {
          page = p.get(wait).body;
          return page.find("looking up the server for this mailbox") == std::string::npos;
        },
        90s))
        << page;
    for (const auto& s : c.shown) EXPECT_NE(page.find(s), std::string::npos) << s << "\n" << page;
    // Holds for the wrong password too: a refusal must be shown as a refusal and not as a server
    // that could not be found.
    EXPECT_EQ(page.find("was not found"), std::string::npos) << page;
    EXPECT_EQ(page.find("failed.."), std::string::npos) << page;
  }
}

}  // namespace
