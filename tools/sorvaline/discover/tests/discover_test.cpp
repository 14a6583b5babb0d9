// Document reading, query encoding, dig lines and the answer line.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "sorvaline/discover/discover.h"
#include "sorvaline/imap/transport.h"

using namespace sorvaline::discover;

namespace {

// Checks the parts of discovery that work on plain text: reading config documents, encoding a
// query, parsing dig output, writing the JSON answer and turning down unusable addresses. Most
// tests walk a table in which an empty optional or a non-empty error text marks input that must be
// rejected. The imap helper wraps its argument in one incomingServer element, so a row only spells
// out the tags it is about. Only the last test opens a socket, a loopback listener that takes
// try_login as far as the TLS setup.
std::string imap(const std::string& inner, const std::string& type = "imap") {
  return "<incomingServer type=\"" + type + "\">" + inner + "</incomingServer>";
}

// The opening tag must match literally, so one with an attribute is not found. The value is
// trimmed, and a value that is empty after trimming or has no closing tag counts as absent.
TEST(TagValue, Table) {
  struct Case {
    std::string text, name;
    std::optional<std::string> value;
  } cases[] = {
      {"<hostname> imap.example.org </hostname>", "hostname", "imap.example.org"},
      {"<hostname>a</port>", "hostname", "a"},  // the next closing tag, whatever it closes
      {"<hostname attr=\"1\">a</hostname>", "hostname", std::nullopt},
      {"<hostname>  </hostname>", "hostname", std::nullopt},
      {"<hostname>a", "hostname", std::nullopt},
      {"", "hostname", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tag_value(c.text, c.name), c.value) << c.text;
}

TEST(ReadConfig, IncomingServer) {
  struct Case {
    std::string doc;
    std::string error;  // empty: accepted
    std::string host, user;
    // The port falls back to 993 when it is missing or does not fit 16 bits, as with 99999. A
    // leading plus sign is accepted, so "+143" reads as 143.
    uint16_t port;
    // False when socketType is missing or SSL. The value is compared without regard to case, and a
    // plain connection is refused with an error.
    bool starttls;
  } cases[] = {
      {imap("<hostname>imap.x.org</hostname><port>993</port><socketType>SSL</socketType>"), "",
       "imap.x.org", "ann@x.org", 993, false},
      {imap("<hostname>pop.x.org</hostname>", "pop3") +
           imap("<hostname>imap.x.org</hostname><port>+143</port><socketType>starttls</socketType>"
                "<username>%EMAILLOCALPART%</username>"),
       "", "imap.x.org", "ann", 143, true},
      {imap("<hostname>h</hostname><port>99999</port><username>%EMAILADDRESS%-x</username>"), "",
       "h", "ann@x.org-x", 993, false},
      {imap("<hostname>h</hostname><username></username>"
            "<authentication>password-cleartext</authentication>"),
       "", "h", "ann@x.org", 993, false},
      {"<incomingServer type='imap'><hostname>h</hostname></incomingServer>", "", "h", "ann@x.org",
       993, false},
      {imap("<hostname>h</hostname><socketType>plain</socketType>"),
       "socketType plain is not supported (TLS/STARTTLS only)", "", "", 0, false},
      {imap("<hostname>h</hostname><authentication>OAuth2</authentication>"
            "<authentication>client-IP-address</authentication>"),
       "server only offers OAuth2, client-IP-address — no password login", "", "", 0, false},
      {imap("<port>993</port>"), "imap server has no hostname", "", "", 0, false},
      {imap("<hostname>pop</hostname>", "pop3"), "no imap incomingServer in the document", "", "",
       0, false},
      {"<html>not found</html>", "no imap incomingServer in the document", "", "", 0, false},
      {"<incomingServer type=\"imap\"", "malformed incomingServer element", "", "", 0, false},
      {"<incomingServer type=\"imap\"><hostname>h</hostname>",
       "unterminated incomingServer element", "", "", 0, false},
  };
  for (const auto& c : cases) {
    // The second argument replaces %EMAILADDRESS% and the third %EMAILLOCALPART%.
    auto r = read_config(c.doc, "ann@x.org", "ann");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.doc;
      EXPECT_EQ(r.error(), c.error);
      // A rejected document has no value to look at, so the field checks are passed over.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.doc << ": " << r.error();
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->user, c.user);
    EXPECT_EQ(r->port, c.port);
    EXPECT_EQ(r->starttls, c.starttls);
  }
}

TEST(ReadConfig, OutgoingServer) {
  // A valid incoming server starts every document, so read_config has to succeed in each row and
  // only the outgoing part varies.
  std::string in = imap("<hostname>imap.x.org</hostname>");
  auto out = [](const std::string& type, const std::string& inner) {
    return "<outgoingServer type=\"" + type + "\">" + inner + "</outgoingServer>";
  };
  struct Case {
    std::string doc;
    // Both are empty when no usable outgoing server is expected. An smtp element wins over
    // submission wherever it stands, unless it lacks a hostname: the row with only port 25 in its
    // smtp element falls through to "sub", which gets its own default of 465 and not the 25.
    std::optional<std::string> host, mode;
    // A given port is kept, as with 2465. Otherwise STARTTLS means 587 and every other mode here
    // 465, even "none", which is passed on as it stands.
    uint16_t port;
  } cases[] = {
      {in, std::nullopt, std::nullopt, 0},
      {in + out("submission", "<hostname>sub</hostname>") + out("smtp", "<hostname>smtp</hostname>"),
       "smtp", "ssl", 465},
      {in + out("smtp", "<port>25</port>") + out("submission", "<hostname>sub</hostname>"), "sub",
       "ssl", 465},
      {in + out("smtp", "<hostname>s</hostname><socketType>STARTTLS</socketType>"), "s",
       "starttls", 587},
      {in + out("smtp", "<hostname>s</hostname><socketType>none</socketType>"), "s", "none", 465},
      {in + out("smtp", "<hostname>s</hostname><socketType>SSL</socketType><port>2465</port>"), "s",
       "ssl", 2465},
      {in + out("pop", "<hostname>s</hostname>"), std::nullopt, std::nullopt, 0},
      // An unterminated element ends the search without spoiling the document.
      {in + "<outgoingServer type=\"smtp\"><hostname>s</hostname>", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto r = read_config(c.doc, "ann@x.org", "ann");
    ASSERT_TRUE(r.ok()) << c.doc;
    // Has to be fatal: the lines below read through r->outgoing, which may be empty.
    ASSERT_EQ(r->outgoing.has_value(), c.host.has_value()) << c.doc;
    if (!c.host) continue;
    EXPECT_EQ(r->outgoing->host, *c.host);
    EXPECT_EQ(r->outgoing->mode, *c.mode);
    EXPECT_EQ(r->outgoing->port, c.port);
  }
}

TEST(Urlenc, EncodesEverythingButUnreserved) {
  EXPECT_EQ(urlenc("ann@example.org"), "ann%40example.org");
  // A space becomes %20 and not '+', so a real plus sign has to be encoded as %2B to stay
  // distinct.
  EXPECT_EQ(urlenc("a b+c"), "a%20b%2Bc");
  // Characters that would end or bend a query are encoded too.
  EXPECT_EQ(urlenc("a&b#c%d=e?f/g"), "a%26b%23c%25d%3De%3Ff%2Fg");
  EXPECT_EQ(urlenc("Az09-._~"), "Az09-._~");
  // UTF-8 bytes are encoded once, not re-encoded as Latin-1.
  EXPECT_EQ(urlenc("jü@x"), "j%C3%BC%40x");
}

TEST(MxLine, Table) {
  struct Case {
    std::string line;
    // A line is accepted only with a preference that fits 16 bits, so 70000 is refused, and with a
    // name left after all trailing dots are removed, which rules out "10 .". The name is
    // lower-cased.
    std::optional<std::string> host;
  } cases[] = {
      {"10 MX1.Example.ORG.", "mx1.example.org"},
      {"  5\tmail.x.org..", "mail.x.org"},
      {"+0 a.b", "a.b"},
      {"mx1.example.org.", std::nullopt},
      {"ten mx1.example.org.", std::nullopt},
      {"70000 mx1.example.org.", std::nullopt},
      {"10 .", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mx_line(c.line), c.host) << c.line;
}

TEST(Answer, KeyOrderAndEscaping) {
  Output failed;
  failed.log = {"\"x\" is not an email address"};
  // Without a found server the answer has just these two keys.
  EXPECT_EQ(to_json(failed), R"({"log":["\"x\" is not an email address"],"ok":false})");

  Output full;
  full.log = {"line\nbreak — ü"};
  // Source, port and TLS flag follow the host and the user. The false comes out as "tls":false,
  // which goes with STARTTLS on 143.
  full.found = Found{"imap.x.org", "ann", "heuristic login probe", 143, false};
  full.smtp = Outgoing{"smtp.x.org", "starttls", 587, "guessed"};
  // The keys are in alphabetical order, in the nested object too. The line break is escaped so
  // that the answer stays on one line, while characters beyond ASCII are kept as UTF-8.
  EXPECT_EQ(to_json(full),
            "{\"host\":\"imap.x.org\",\"log\":[\"line\\nbreak — ü\"],\"ok\":true,\"port\":143,"
            "\"smtp\":{\"host\":\"smtp.x.org\",\"how\":\"guessed\",\"mode\":\"starttls\",\"port\":587},"
            "\"source\":\"heuristic login probe\",\"tls\":false,\"user\":\"ann\"}");

  // A missing outgoing server leaves the key out and does not write a null.
  Output no_smtp = full;
  no_smtp.smtp.reset();
  EXPECT_EQ(nlohmann::json::parse(to_json(no_smtp)).count("smtp"), 0u);

  Output bad_bytes;
  // These bytes are not valid UTF-8, which the JSON parser rejects. Server text can end up in the
  // log, so to_json has to make it valid and must not throw.
  bad_bytes.log = {std::string("server said \xff\xfe")};
  EXPECT_NO_THROW(nlohmann::json::parse(to_json(bad_bytes)));
}

// Addresses that are refused before any lookup, so nothing touches the
// network (no dig, no fetch).
TEST(Discover, UnusableAddressesGiveOneLine) {
  struct Case {
    std::string address, line;
  } cases[] = {
      {"no-at-sign", "\"no-at-sign\" is not an email address"},
      {"@example.org", "\"@example.org\" is not an email address"},
      {"ann@", "\"ann@\" is not an email address"},
      {"ann@exa mple.org",
       "\"exa mple.org\" is not a valid domain name (letters, digits, hyphens and dots only)."},
      {"ann@-short.example", "\"-short.example\" is not a valid domain name (letters, digits, "
                             "hyphens and dots only)."},
      {"ann@b@example.org",
       "\"b@example.org\" is not a valid domain name (letters, digits, hyphens and dots only)."},
      {"ann@x.org/../evil?",
       "\"x.org/../evil?\" is not a valid domain name (letters, digits, hyphens and dots only)."},
  };
  for (const auto& c : cases) {
    auto out = discover(c.address, "pw");
    ASSERT_EQ(out.log.size(), 1u) << c.address;
    EXPECT_EQ(out.log[0], c.line);
    EXPECT_FALSE(out.found);
    EXPECT_FALSE(out.smtp);
  }
}

TEST(DiscoverMode, PasswordLineAndAnswer) {
  struct Case {
    // CRLF, a trailing space, no input at all and a line without a newline. The address is refused
    // in each case, so the answer must not depend on how the password line ends.
    std::string input;
  } cases[] = {{"secret\r\n"}, {"secret \n"}, {""}, {"secret"}};
  for (const auto& c : cases) {
    std::FILE* in = fmemopen(const_cast<char*>(c.input.data()), c.input.size(), "r");
    // POSIX allows fmemopen to refuse a size of zero. Reading /dev/null gives the same empty
    // input, as the first read meets end of file.
    if (c.input.empty()) in = std::fopen("/dev/null", "r");
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    int status = run_discover_mode("not-an-address", in, out, stderr);
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(std::string(buf, len),
              "{\"log\":[\"\\\"not-an-address\\\" is not an email address\"],\"ok\":false}\n");
    free(buf);
  }
}


// A TLS probe whose trust settings cannot be applied names that step once
// ("tls setup: ..."), before a byte goes to the server. The server here is
// a listener's backlog; it never answers.
TEST(TryLogin, ATlsSetupFailureNamesItsStep) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The port was left at zero, so the kernel chose a free one at bind. This reads it back for the
  // login below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  // This setting is not tied to one connection, so it is changed again right after the call,
  // before any assertion can leave the test early.
  sorvaline::imap::set_extra_ca_file("/nonexistent/ca.pem");
  // With starttls false, try_login connects and then starts TLS itself, which is where the CA file
  // is loaded.
  auto st = try_login(Cfg{"127.0.0.1", "ann", std::nullopt, ntohs(a.sin_port), false}, "pw");
  sorvaline::imap::set_extra_ca_file("");
  ::close(fd);
  ASSERT_FALSE(st.ok());
  // start_tls words this failure as "tls setup failed: ..." and try_login swaps that beginning for
  // its own "tls setup: ", so the step is not named twice.
  EXPECT_EQ(st.error().rfind("tls setup: cannot load the CA file /nonexistent/ca.pem: ", 0), 0u) << st.error();
  EXPECT_NE(st.kind(), core::ErrorKind::denied) << "only a failed login keeps the probe off the next port";
}

}  // namespace
