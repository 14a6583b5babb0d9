// Submission to a real SMTP server (scripts/services/smtp-sink) on loopback;
// each case reads back what the server stored.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "mime_reader.h"
#include "sorvaline/send/send.h"
#include "testsupport/service.h"

namespace fs = std::filesystem;
using namespace sorvaline::send;

namespace {

// Splits each line at its first '=', so a value may itself contain '='; a line without one is
// skipped and a repeated key keeps the last value. An unset variable and an unreadable file both
// give an empty map, which SetUp takes as "no sink".
std::map<std::string, std::string> sink_env() {
  std::map<std::string, std::string> env;
  const char* path = std::getenv("SMTP_SINK_ENV");
  if (!path) return env;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// Binary mode keeps the CRLF line ends that the content checks compare. A file that cannot be
// opened gives an empty string, so a missing record shows up as a failed check and not as an
// exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Sink : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = sink_env();
    TOVU_NEED_SERVICE(!env_.empty(), "SMTP sink (SMTP_SINK_ENV, set by ctest)");
    set_ca_file(env_["SMTP_CA"]);
  }
  // The CA file is not part of SmtpConfig, so it is reset here rather than left set for whatever
  // runs next.
  void TearDown() override { set_ca_file(""); }

  // A key missing from the environment file becomes an empty string through env_[key], and
  // std::stoi then throws, which fails the test.
  uint16_t port(const std::string& key) { return static_cast<uint16_t>(std::stoi(env_[key])); }
  SmtpConfig cfg(const std::string& port_key, const std::string& mode) {
    return {"localhost", port(port_key), mode, env_["SMTP_USER"], env_["SMTP_PASS"], false};
  }
  // Counts only the ".json" records, so a message stored as an .eml and .json pair counts once.
  // The cases compare this number before and after a send.
  size_t stored() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(env_["SMTP_MAIL"]))
      n += e.path().extension() == ".json";
    return n;
  }
  // The newest stored message and its envelope record.
  std::pair<std::string, std::string> last() {
    // Relies on the sink numbering its files from 1 without gaps: with three messages stored, the
    // newest is 3.eml and 3.json. With none stored it looks for 0.eml and both strings come back
    // empty.
    std::string n = std::to_string(stored());
    return {slurp(fs::path(env_["SMTP_MAIL"]) / (n + ".eml")),
            slurp(fs::path(env_["SMTP_MAIL"]) / (n + ".json"))};
  }

  std::map<std::string, std::string> env_;
};

TEST_F(Sink, StartTlsWithAttachmentsArrivesWhole) {
  size_t before = stored();
  std::string binary;
  // 7 and 256 share no factor, so the low bytes run through all 256 values before repeating (i =
  // 37 gives 259, stored as 3). The attachment therefore holds NUL, CR, LF and bytes above 127.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7);
  std::vector<Attachment> att = {{"first.bin", "application/octet-stream", binary},
                                 {"zweite Datei.txt", "text/plain; charset=utf-8", "zwei\n"}};
  // A body line that starts with a dot must survive SMTP's dot rule.
  auto r = send(cfg("SMTP_STARTTLS_PORT", "starttls"), " Ann Lee <ann@example.org> ",
                std::string("Replies <re@example.org>"),
                {" bob@example.org", "Cé <ce@example.fr> "}, "Grüße — ☃", ".\nline\n.dot\n", att);
  ASSERT_TRUE(r.ok()) << r.error();
  // Must stop the test on failure, since last() would otherwise return a message from an earlier
  // send.
  ASSERT_EQ(stored(), before + 1);
  auto [eml, meta] = last();
  // The envelope carries bare addresses: display names, angle brackets and the blanks around the
  // inputs are gone.
  EXPECT_NE(meta.find("\"mail_from\": \"ann@example.org\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"rcpt_tos\": [\"bob@example.org\", \"ce@example.fr\"]"), std::string::npos);
  EXPECT_NE(meta.find("\"auth_login\": \"sink\""), std::string::npos);
  EXPECT_NE(meta.find("\"auth_mechanism\": \"PLAIN\""), std::string::npos);
  EXPECT_NE(meta.find("\"tls\": true"), std::string::npos);
  EXPECT_NE(meta.find("\"helo\": \"localhost\""), std::string::npos);

  auto m = read_message(eml);
  ASSERT_TRUE(m.ok);
  EXPECT_EQ(m.subject, "Grüße — ☃");
  // rfind with position 0 is a prefix test; "=?" opens a MIME encoded word, so the non-ASCII
  // subject did not travel as raw bytes.
  EXPECT_EQ(m.raw["subject"].rfind("=?", 0), 0u) << m.raw["subject"];
  EXPECT_EQ(m.reply_to, "Replies <re@example.org>");
  EXPECT_EQ(m.top_type, "multipart/mixed");
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(m.parts[0].mime_type, "text/plain");
  // Line feeds in the body arrive as CRLF, while the base64 text attachment checked below keeps
  // its bare "\n".
  EXPECT_EQ(m.parts[0].content, ".\r\nline\r\n.dot\r\n");
  EXPECT_EQ(m.parts[1].filename, "first.bin");
  EXPECT_EQ(m.parts[1].encoding, "base64");
  EXPECT_EQ(m.parts[1].content, binary);
  EXPECT_EQ(m.parts[2].filename, "zweite Datei.txt");
  EXPECT_EQ(m.parts[2].content, "zwei\n");
}

TEST_F(Sink, ModesAndAuthentication) {
  struct Case {
    std::string port_key, mode;
    bool ok;
    std::string meta_has;
  } cases[] = {
      {"SMTP_SSL_PORT", "ssl", true, "\"tls\": true"},
      // "SSL" is not "ssl": STARTTLS is used, which this listener offers.
      {"SMTP_STARTTLS_PORT", "SSL", true, "\"tls\": true"},
      // STARTTLS is required: a server without it is refused, nothing sent.
      {"SMTP_PLAIN_PORT", "starttls", false, ""},
      // No TLS towards this machine: the login is still used.
      {"SMTP_PLAIN_PORT", "none", true, "\"auth_login\": \"sink\""},
      // "none" towards a TLS listener cannot pass its STARTTLS requirement.
      {"SMTP_STARTTLS_PORT", "none", false, ""},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, because the accepted cases before it have already added messages.
    size_t before = stored();
    auto r = send(cfg(c.port_key, c.mode), "ann@example.org", std::nullopt, {"bob@example.org"},
                  "mode " + c.mode, "hello\n", {});
    // The error is asked for only when there is one, as this check can also fail on a send that
    // wrongly succeeded.
    EXPECT_EQ(r.ok(), c.ok) << c.port_key << " " << c.mode << ": " << (r.ok() ? "" : r.error());
    EXPECT_EQ(stored(), before + (c.ok ? 1 : 0));
    if (!c.ok) {
      EXPECT_EQ(r.error().rfind("smtp localhost:" + env_[c.port_key] + ": ", 0), 0u) << r.error();
    } else {
      EXPECT_NE(last().second.find(c.meta_has), std::string::npos) << last().second;
      auto m = read_message(last().first);
      EXPECT_EQ(m.top_type, "text/plain");
      // at() throws if the message has no parts, where plain indexing would be undefined.
      EXPECT_EQ(m.parts.at(0).charset, "utf-8");
    }
  }
}

TEST_F(Sink, NoLoginMeansNoAuthentication) {
  auto c = cfg("SMTP_PLAIN_PORT", "none");
  c.user = c.pass = "";
  size_t before = stored();
  auto r = send(c, "ann@example.org", std::nullopt, {"bob@example.org"}, "s", "b", {});
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(stored(), before + 1);
  EXPECT_NE(last().second.find("\"auth_login\": null"), std::string::npos) << last().second;
  // A server that needs a login still refuses.
  auto strict = cfg("SMTP_SSL_PORT", "ssl");
  strict.user = strict.pass = "";
  EXPECT_FALSE(send(strict, "ann@example.org", std::nullopt, {"bob@example.org"}, "s", "b", {}).ok());
  // Still counted from the first send: one message was accepted, and the refused one added
  // nothing.
  EXPECT_EQ(stored(), before + 1);
}

TEST_F(Sink, WrongPasswordIsRefused) {
  auto c = cfg("SMTP_SSL_PORT", "ssl");
  c.pass = "wrong";
  size_t before = stored();
  auto r = send(c, "ann@example.org", std::nullopt, {"bob@example.org"}, "s", "b", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("smtp localhost:", 0), 0u) << r.error();
  EXPECT_EQ(stored(), before);
}

// Both sends use the same listener and login and differ only in `insecure`, so the second one's
// success shows that the certificate alone stopped the first.
TEST_F(Sink, CertificateChecksAndInsecure) {
  set_ca_file("");  // the system store does not know the test CA
  auto strict = cfg("SMTP_SSL_PORT", "ssl");
  size_t before = stored();
  auto r = send(strict, "ann@example.org", std::nullopt, {"bob@example.org"}, "s", "b", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("smtp localhost:" + env_["SMTP_SSL_PORT"] + ": ", 0), 0u);
  EXPECT_EQ(stored(), before);

  auto loose = strict;
  loose.insecure = true;
  auto ok = send(loose, "ann@example.org", std::nullopt, {"bob@example.org"}, "s", "b", {});
  EXPECT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(stored(), before + 1);
}

}  // namespace
