// Account discovery: from an e-mail address and its password to an IMAP
// setting on which that password really logs in, and an SMTP server.
//
// Sources, in order: the domain's autoconfig host, its well-known path, the
// autoconfig hosts of its first two mail exchangers, the public ISP
// database; then a login probe of likely host names. The password leaves
// the program only inside an encrypted IMAP LOGIN.
//
// `discover` never fails: every failed step is a line of `Output::log`.
// It blocks its thread; it keeps no state between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace sorvaline::discover {

struct Outgoing {
  std::string host;
  std::string mode;  // "starttls", "ssl" or "none"
  uint16_t port = 0;
  // How it was found: "named" by a configuration document (not tried),
  // "answered" (the port took a connection), "guessed" (nothing answered).
  std::string how = "named";
};

struct Found {
  std::string host;
  std::string user;
  std::string source;  // "label (url)" or "heuristic login probe"
  uint16_t port = 0;
  bool tls = false;    // true: TLS from the first byte; false: STARTTLS
};

struct Output {
  std::vector<std::string> log;
  std::optional<Found> found;
  std::optional<Outgoing> smtp;  // only together with `found`
};

// One candidate IMAP setting.
struct Cfg {
  std::string host;
  std::string user;
  std::optional<Outgoing> outgoing;
  uint16_t port = 993;
  bool starttls = false;
};

// Knobs that tests turn; the defaults are the program's.
struct Options {
  std::chrono::milliseconds budget{30000};
  std::string ispdb_base = "https://autoconfig.thunderbird.net";
  std::chrono::milliseconds dig_timeout{20000};
};

Output discover(std::string_view address, std::string_view password, const Options& opt = {});

// Resolve, connect (6 s), TLS or STARTTLS with full certificate checks,
// LOGIN, LOGOUT. Errors: "resolve: ...", "connect: ...", "tls setup: ...",
// "tls: ...", "greeting: ...", "starttls: ...", "login: ..." (kind denied,
// whatever ended the login).
core::Status try_login(const Cfg& cfg, std::string_view password);

// The first SMTP port of 587 (STARTTLS) and 465 (TLS) that accepts a TCP
// connection ("answered"); 587 STARTTLS, "guessed", when neither does;
// nothing when the host does not resolve. Plain port 25 is never chosen.
std::optional<Outgoing> probe_smtp(const std::string& host);

// Hosts whose resolved addresses (port 993) are all covered by an earlier
// host are dropped; hosts that do not resolve stay.
std::vector<std::string> unique_hosts(const std::vector<std::string>& hosts);

// Document reading (plain text search, no XML parser).
std::optional<std::string> tag_value(std::string_view text, std::string_view name);
// The IMAP setting of an autoconfig document, or the reason it is unusable.
core::Result<Cfg> read_config(std::string_view doc, std::string_view address,
                              std::string_view local);
// A query value percent-encoded: every byte but A-Z a-z 0-9 - . _ ~ as %XX.
std::string urlenc(std::string_view text);
// One line of `dig +short MX` output: the exchanger's host, lower-cased.
std::optional<std::string> parse_mx_line(std::string_view line);

// The one-line JSON answer (keys in ascending byte order, compact).
std::string to_json(const Output& out);

// The engine program's discover mode: reads the password line from `in`,
// runs discovery and writes the answer line to `out`. Returns the exit
// status (0, or 2 when `in` cannot be read, with the message on `err`).
int run_discover_mode(std::string_view address, std::FILE* in, std::FILE* out, std::FILE* err,
                      const Options& opt = {});

}  // namespace sorvaline::discover
