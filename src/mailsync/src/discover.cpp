/*
 * Turns an address and a password into a mail account by running an external engine program.
 * discover_account drives the path: the engine's output is scanned for its first line that opens a
 * JSON object, that line is checked strictly, and the answer becomes either an account or a
 * failure text built from the logged steps. Failures travel as core::Result until discover_account
 * flattens them to plain text. Only deliver_lookup touches the shared State, so the slow engine
 * run holds no lock here.
 */
#include "mailsync/discover.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/utf8.h"
#include "core/proc/proc.h"
#include "mail/text.h"
#include "shell/app.h"

namespace mailsync {
namespace {

using nlohmann::json;

// Follows symbolic links, so a link to a file counts; an empty path, a directory or a failed stat
// gives false.
bool regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Reads the listed keys of one object; the first fault is kept.
struct Reader {
  // A reference: the parsed object has to outlive its Reader.
  const json& o;
  std::string fault;

  // Null stands for an absent key, which the readers below turn into a default without a fault. A
  // key present with the value null is a fault for them, as its type is wrong.
  const json* at(const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
  }
  // Reading goes on with default values after a fault, so the caller must check `fault` once at
  // the end before it uses anything read.
  void bad(const char* key, const char* what) {
    if (fault.empty()) fault = std::string("\"") + key + "\" is not " + what;
  }
  std::string text(const char* key) {
    const json* v = at(key);
    if (!v) return {};
    if (!v->is_string()) return bad(key, "a text"), std::string();
    return v->get<std::string>();
  }
  bool flag(const char* key) {
    const json* v = at(key);
    if (!v) return false;
    if (!v->is_boolean()) return bad(key, "true or false"), false;
    return v->get<bool>();
  }
  std::uint16_t port(const char* key) {
    const json* v = at(key);
    if (!v) return 0;
    // The range is checked at 64 bits before the cast, since 65536 would otherwise wrap to 0.
    // Negative numbers and fractions such as 993.0 fail the type test.
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() > 65535) return bad(key, "a port number"), 0;
    return static_cast<std::uint16_t>(v->get<std::uint64_t>());
  }
  std::vector<std::string> texts(const char* key) {
    std::vector<std::string> out;
    const json* v = at(key);
    if (!v) return out;
    if (!v->is_array()) return bad(key, "a list of texts"), out;
    for (const auto& e : *v) {
      if (!e.is_string()) return bad(key, "a list of texts"), out;
      out.push_back(e.get<std::string>());
    }
    return out;
  }
};

// Parses with a repeated key in any object counted as a fault (the JSON
// reader would otherwise keep the last one silently).
core::Result<json> parse_strict(std::string_view line) {
  // One set of seen keys per object still open, innermost last. "host" at the top and "host"
  // inside "smtp" therefore do not clash, while two in the same object do.
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  auto cb = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) open.emplace_back();
    else if (ev == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    else if (ev == json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
      repeated = true;
    // True keeps the value in the result; the callback only watches and filters nothing out.
    return true;
  };
  try {
    json j = json::parse(line.begin(), line.end(), cb);
    if (repeated) return core::fail(core::ErrorKind::invalid, "a key is given twice");
    return j;
  } catch (const json::exception& e) {
    return core::fail(core::ErrorKind::invalid, e.what());
  }
}

// Counts characters, not bytes, so the cut never splits a sequence: n = 2 on "é€x" gives the 5
// bytes of "é€". An invalid stretch is stepped over and counts as one.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    std::uint32_t cp = 0;
    std::size_t bad = 0;
    std::size_t len = base::utf8_decode(s, i, cp, bad);
    i += len ? len : bad;
    ++count;
  }
  return std::string(s.substr(0, i));
}

// Each step without its closing full stops, so the joined text never
// reads "failed.." where a server's sentence ends one.
std::string join_steps(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = base::trim(parts[i]);
    while (!p.empty() && p.back() == '.') p.remove_suffix(1);
    // The separator goes before every step but the first: "a." and "b.." join as "a · b", and
    // discovery_failure adds the one closing full stop.
    out += (i ? sep : "") + std::string(p);
  }
  return out;
}

// The server of the first step whose login was refused ("host:port"), from
// the engine's log: "probe {user}@{host}:{port} ({mode}) — login: ..." or
// "{label}: config names {host}:{port} but login failed — login: ...".
std::optional<std::string> refused_at(const std::vector<std::string>& log) {
  for (const auto& line : log) {
    // The bytes are an em dash in UTF-8. Steps that failed for another reason than the login lack
    // this marker and are passed over.
    if (line.find("\xE2\x80\x94 login: ") == std::string::npos) continue;
    if (line.rfind("probe ", 0) == 0) {
      std::size_t paren = line.find(" (");
      std::size_t at = line.rfind('@', paren);
      if (paren != std::string::npos && at != std::string::npos) return line.substr(at + 1, paren - at - 1);
    }
    if (std::size_t n = line.find("config names "); n != std::string::npos) {
      std::size_t end = line.find(" but login failed", n);
      // 13 is the length of "config names ", so the cut starts at the host and ends before " but
      // login failed".
      if (end != std::string::npos) return line.substr(n + 13, end - n - 13);
    }
  }
  return std::nullopt;
}

}  // namespace

// The log's steps, led by what the user can act on: a password the server
// refused, a certificate it does not trust here.
std::string discovery_failure(const std::string& address, const std::vector<std::string>& log) {
  std::string text;
  if (auto where = refused_at(log))
    text = "the mail server " + *where + " refused this password for " + address +
           " \xE2\x80\x94 check the password and try again. ";
  text += "no working incoming server found for " + address + " \xE2\x80\x94 tried: " + join_steps(log, " \xC2\xB7 ") + ".";
  if (auto hint = provider_hint(address)) text += " " + *hint;
  // Runs last, on the whole text, so that the joined steps are part of what it is given.
  return mail::with_certificate_advice(text);
}

// An unreadable link gives an empty path instead of an exception, and mail_engine_binary then
// skips the program's own build.
std::string own_program() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::optional<std::string> mail_engine_binary(const std::string& data_dir, const std::string& program) {
  // A variable that is set but names no regular file is passed over, and the search goes on with
  // the next place.
  if (const char* env = std::getenv("SORVALINE"); env && regular_file(env)) return std::string(env);
  std::ifstream in(shell::join_path(data_dir, "sorvaline.path"), std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    // Trimmed so that the newline an editor leaves at the end does not become part of the path.
    std::string path(base::trim(ss.str()));
    if (regular_file(path)) return path;
  }
  // The engine built with this program speaks its discovery answer; one
  // found on PATH may be another version, so the own build comes first.
  if (!program.empty()) {
    const std::filesystem::path dir = std::filesystem::path(program).parent_path();
    for (const char* rel : {"sorvaline", TOVU_ENGINE_IN_BUILD}) {
      std::string candidate = (dir / rel).lexically_normal().string();
      if (regular_file(candidate)) return candidate;
    }
  }
  if (auto found = core::proc::find_in_path("sorvaline"); found && regular_file(*found)) return found;
  return std::nullopt;
}

// Absent keys keep their defaults, so "{}" parses as a valid answer with ok false and an empty
// log. Faults are collected on the way and turned into a failure only at the end.
core::Result<EngineDiscovery> parse_discovery(std::string_view line) {
  auto j = parse_strict(line);
  if (!j) return j.take_error();
  if (!j->is_object()) return core::fail(core::ErrorKind::invalid, "the answer is not an object");
  Reader r{*j, {}};
  EngineDiscovery d;
  d.ok = r.flag("ok");
  d.host = r.text("host");
  d.port = r.port("port");
  d.tls = r.flag("tls");
  d.user = r.text("user");
  d.source = r.text("source");
  d.log = r.texts("log");
  if (const json* s = r.at("smtp"); s && !s->is_null()) {
    if (!s->is_object()) {
      r.bad("smtp", "an object");
    } else {
      Reader sr{*s, {}};
      // The braces fix the order of evaluation from left to right, so the fault kept is the first
      // in the order host, port, mode, how.
      EngineSmtp smtp{sr.text("host"), sr.port("port"), sr.text("mode"), sr.text("how")};
      // An outer fault wins; otherwise the inner one is marked with its place, as in: smtp: "port"
      // is not a port number.
      if (!sr.fault.empty()) r.fault = r.fault.empty() ? "smtp: " + sr.fault : r.fault;
      d.smtp = smtp;
    }
  }
  if (!r.fault.empty()) return core::fail(core::ErrorKind::invalid, r.fault);
  return d;
}

// The first line opening with a brace decides: if it does not parse, the call fails at once and
// later lines are not tried. Other lines, such as notices before the answer, are skipped.
core::Result<EngineDiscovery> read_engine_output(std::string_view out_bytes, std::string_view err_bytes) {
  // Made valid UTF-8 before parsing, because the JSON parser rejects malformed bytes. The line
  // views below point into this string.
  const std::string out = base::utf8_lossy(out_bytes);
  std::size_t start = 0;
  while (start <= out.size()) {
    std::size_t end = out.find('\n', start);
    std::string_view line(out.data() + start, (end == std::string::npos ? out.size() : end) - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view lead = base::trim_start(line, base::kAsciiSpace);
    if (!lead.empty() && lead.front() == '{') {
      auto d = parse_discovery(line);
      if (!d) return core::fail(core::ErrorKind::invalid, "engine answer did not parse: " + d.error());
      return d;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string err = base::utf8_lossy(err_bytes);
  std::string_view said = base::trim(err);
  if (!said.empty()) return core::fail("the engine failed: " + first_chars(said, 300));
  return core::fail("the engine said nothing usable");
}

core::Result<EngineDiscovery> run_engine_discover(const std::string& engine, const std::string& address,
                                                  const std::string& password, std::chrono::milliseconds limit) {
  // The password goes to standard input: a command line is readable by
  // every user of the machine.
  auto ran = core::proc::run({engine, "--discover", address}, password + "\n", limit);
  if (!ran) return core::fail("cannot run " + engine + ": " + ran.error());
  // The text names the 90 seconds that discover_account passes as `limit`; the two have to change
  // together.
  if (ran->timed_out)
    return core::fail(core::ErrorKind::timeout,
                      "discovery took longer than 90 seconds \xE2\x80\x94 check the network and try again");
  // The exit status is not consulted: an answer line counts whatever the engine's status was.
  return read_engine_output(ran->out, ran->err);
}

mail::Account account_from_discovery(const EngineDiscovery& d, const std::string& address,
                                     const std::string& password, const std::string& name) {
  mail::Account a;
  std::size_t at = address.find('@');
  a.name = !name.empty() ? name : (at == std::string::npos ? std::string() : address.substr(0, at));
  a.host = d.host;
  a.port = d.port;
  a.user = d.user.empty() ? address : d.user;
  // A login that is not the address (a local part, a user name): the
  // address typed in is what mail from the account is sent as.
  if (!base::ascii_iequals(a.user, address)) a.address = address;
  a.pass = password;
  a.tls = d.tls;
  // These defaults stand unless the engine named an SMTP host. With a host, only a non-zero port
  // and a non-empty mode replace them, so a host alone is paired with 587 and starttls.
  a.smtp_port = 587;
  a.smtp_mode = "starttls";
  if (d.smtp && !d.smtp->host.empty()) {
    a.smtp_host = d.smtp->host;
    if (d.smtp->port != 0) a.smtp_port = d.smtp->port;
    if (!d.smtp->mode.empty()) a.smtp_mode = d.smtp->mode;
  }
  a.auth = "password";
  return a;
}

std::optional<std::string> provider_hint(std::string_view address) {
  std::size_t at = address.rfind('@');
  std::string domain = base::ascii_lower(at == std::string_view::npos ? address : address.substr(at + 1));
  static const std::vector<std::pair<std::vector<std::string>, std::string>> hints = {
      {{"yahoo.com", "ymail.com"},
       "Yahoo needs an app password: Account Security \xE2\x86\x92 Generate app password, then try again."},
      {{"outlook.com", "hotmail.com", "live.com", "msn.com", "office365.com"},
       "Outlook/Microsoft 365 rejects a plain password for IMAP \xE2\x80\x94 enable OAuth (XOAUTH2) below and paste an "
       "access token."},
      {{"gmail.com", "googlemail.com"},
       "Gmail signs in with an App Password, not your Google password: Google Account \xE2\x86\x92 Security \xE2\x86\x92 "
       "2-Step Verification \xE2\x86\x92 App passwords, create one for \"Mail\", then try again. Or enable OAuth "
       "(XOAUTH2) below and paste an access token."},
  };
  for (const auto& [domains, hint] : hints) {
    for (const auto& d : domains) {
      if (d == domain) return hint;
    }
  }
  return std::nullopt;
}

LookupResult discover_account(const std::optional<std::string>& engine, const std::string& address,
                              const std::string& password, const std::string& name) {
  if (!engine)
    return std::string(
        "the sync engine (sorvaline) was not found \xE2\x80\x94 set SORVALINE, or start with --mail-engine <path>");
  auto d = run_engine_discover(*engine, address, password, std::chrono::seconds(90));
  if (!d) return d.error();
  if (d->ok) {
    FoundAccount f{account_from_discovery(*d, address, password, name), d->source, {}};
    // An answer that gives a host but not how it was found counts as "named". Without a host
    // smtp_how stays empty, which means no SMTP answer.
    if (d->smtp && !d->smtp->host.empty()) f.smtp_how = d->smtp->how.empty() ? "named" : d->smtp->how;
    return f;
  }
  // With no steps to list, discovery_failure's "tried:" would be followed by nothing.
  if (d->log.empty()) return "no working incoming server found for " + address + ".";
  return discovery_failure(address, d->log);
}

void deliver_lookup(State& st, const std::string& address, LookupResult result) {
  // The guard spans both the comparison and the write, so the slot cannot change between them. A
  // result for an emptied slot or another address is dropped.
  auto slot = st.lookup.lock();
  if (*slot && (*slot)->address == address) (*slot)->result = std::move(result);
}

}  // namespace mailsync
