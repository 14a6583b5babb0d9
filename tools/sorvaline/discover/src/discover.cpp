// The discovery walk: configuration documents first, then login probes of
// likely host names, all inside one time budget.
#include <sstream>

#include "core/proc/proc.h"
#include "net.h"
#include "sorvaline/discover/discover.h"
#include "sorvaline/send/text.h"

namespace sorvaline::discover {
namespace {

using Clock = std::chrono::steady_clock;
using base::debug_quote;

struct Source {
  std::string label, url;
};

// Mail exchangers of the domain, in dig's order. The names come from DNS,
// so only proper host names are kept: they go into URLs and connections.
std::vector<std::string> mail_exchangers(const std::string& domain, const Options& opt) {
  std::vector<std::string> out;
  auto r = core::proc::run({"dig", "+short", "MX", domain}, "", opt.dig_timeout);
  // A missing or slow dig only means fewer places to look; the walk goes on without exchangers.
  if (!r || r->timed_out) return out;
  std::istringstream lines(r->out);
  std::string line;
  while (std::getline(lines, line)) {
    auto host = parse_mx_line(line);
    if (host && send::is_host_name(*host)) out.push_back(*host);
  }
  return out;
}

// Builds the list in the order in which discover() tries it. The address is percent-encoded
// because it may hold characters with a meaning in a query. The last source gets only the domain,
// not the full address.
std::vector<Source> sources(const std::string& address, const std::string& domain,
                            const std::vector<std::string>& mx, const Options& opt) {
  std::string query = "?emailaddress=" + urlenc(address);
  std::vector<Source> s;
  s.push_back({"domain autoconfig",
               "https://autoconfig." + domain + "/mail/config-v1.1.xml" + query});
  s.push_back({"well-known",
               "https://" + domain + "/.well-known/autoconfig/mail/config-v1.1.xml" + query});
  for (size_t i = 0; i < mx.size() && i < 2; ++i) {
    s.push_back({"mx autoconfig", "https://autoconfig." + mx[i] + "/mail/config-v1.1.xml" + query});
  }
  s.push_back({"ispdb", opt.ispdb_base + "/v1.1/" + domain});
  return s;
}

// Keeps the first spelling of each name and ignores case in the comparison. For example.org with
// exchangers mail.example.org and mx1.example.org the result is imap.example.org,
// mail.example.org, example.org, mx1.example.org.
std::vector<std::string> candidates(const std::string& domain, const std::vector<std::string>& mx) {
  std::vector<std::string> all = {"imap." + domain, "mail." + domain, domain};
  all.insert(all.end(), mx.begin(), mx.end());
  std::vector<std::string> out;
  for (const auto& h : all) {
    bool seen = false;
    for (const auto& o : out) seen = seen || base::ascii_lower(o) == base::ascii_lower(h);
    if (!seen) out.push_back(h);
  }
  return out;
}

}  // namespace

Output discover(std::string_view address_in, std::string_view password, const Options& opt) {
  Output out;
  std::string address(address_in);
  size_t at = address.find('@');
  // Turns away "ann", "@example.org" and "ann@", so both parts are non-empty below.
  if (at == std::string::npos || at == 0 || at + 1 == address.size()) {
    out.log.push_back(debug_quote(address) + " is not an email address");
    return out;
  }
  std::string local = address.substr(0, at);
  // "example.com." (with the root's dot) is example.com: one trailing dot
  // goes, from the domain and from the address that logs in.
  if (address.size() > at + 2 && address.back() == '.') address.pop_back();
  // The domain goes into a dig argument and into URLs: only a host name may.
  auto domain_ok = send::ascii_domain(address.substr(at + 1));
  if (!domain_ok) {
    out.log.push_back(domain_ok.error());
    return out;
  }
  // Lookups and URLs use this checked form, while logins keep the address as typed, apart from the
  // trailing dot.
  const std::string domain = *domain_ok;
  auto start = Clock::now();
  // Checked only between steps: a running fetch or login is not cut short, so the total can exceed
  // the budget. The dig call below counts too, and the steady clock is unaffected by changes to
  // the system time.
  auto spent = [&] { return Clock::now() - start >= opt.budget; };

  auto mx = mail_exchangers(domain, opt);
  for (const auto& src : sources(address, domain, mx, opt)) {
    if (spent()) {
      out.log.push_back("time budget reached while reading configs");
      break;
    }
    auto doc = detail::fetch(src.url);
    if (!doc) {
      out.log.push_back(src.label + ": no config at " + src.url);
      continue;
    }
    auto cfg = read_config(*doc, address, local);
    if (!cfg) {
      out.log.push_back(src.label + ": " + src.url + " — " + cfg.error());
      continue;
    }
    // A document counts only if its setting really logs in; otherwise the reason is logged and the
    // next source gets its turn.
    auto in = try_login(*cfg, password);
    if (!in) {
      out.log.push_back(src.label + ": config names " + cfg->host + ":" +
                        std::to_string(cfg->port) + " but login failed — " + in.error());
      continue;
    }
    out.found = Found{cfg->host, cfg->user, src.label + " (" + src.url + ")", cfg->port,
                      !cfg->starttls};
    // A server named by the document is passed on untried; only without one are the ports of the
    // IMAP host probed.
    out.smtp = cfg->outgoing ? cfg->outgoing : probe_smtp(cfg->host);
    return out;
  }

  // Dropping names that lead to the same addresses saves time and avoids repeating a rejected
  // password on one server.
  for (const auto& host : unique_hosts(candidates(domain, mx))) {
    if (spent()) {
      out.log.push_back("time budget reached while probing hosts");
      break;
    }
    const struct {
      uint16_t port;
      bool starttls;
      const char* label;
    } modes[] = {{993, false, "TLS"}, {143, true, "STARTTLS"}};
    for (const auto& m : modes) {
      bool refused = false;
      // Servers differ in whether they want the whole address or only the part before '@', so both
      // are tried, the address first.
      for (const std::string& name : {address, local}) {
        // Names left over are skipped without a log line; the check at the top of the host loop
        // reports the budget if another host follows.
        if (spent()) continue;
        Cfg cfg{host, name, std::nullopt, m.port, m.starttls};
        auto in = try_login(cfg, password);
        if (in) {
          out.found = Found{host, name, "heuristic login probe", m.port, !m.starttls};
          out.smtp = probe_smtp(host);
          return out;
        }
        // The kind "denied" marks an attempt that got as far as LOGIN, unlike one that failed to
        // connect or to set up TLS.
        refused = refused || in.kind() == core::ErrorKind::denied;
        out.log.push_back("probe " + name + "@" + host + ":" + std::to_string(m.port) + " (" +
                          m.label + ") — " + in.error());
      }
      // One denial on 993 is enough, even if the other name failed differently: the same password
      // would most likely be refused on 143 as well. If 993 was merely unreachable, 143 is still
      // tried.
      if (m.port == 993 && refused) {
        out.log.push_back("skip " + host + ":143 — the password was already rejected on :993");
        break;
      }
    }
  }
  // Also reached when the budget ran out, so once the address has passed its checks, an
  // unsuccessful log ends with this line.
  out.log.push_back("no incoming server accepted these credentials");
  return out;
}

}  // namespace sorvaline::discover
