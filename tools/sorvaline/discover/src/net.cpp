#include "net.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include "sorvaline/discover/discover.h"
#include "sorvaline/imap/client.h"
#include "base/ascii.h"
#include "base/utf8.h"
#include "core/net/address.h"
#include "core/net/socket.h"

namespace sorvaline::discover {
namespace detail {
namespace {

constexpr size_t kMaxBody = 1u << 20;

struct Body {
  std::string data;
  bool too_big = false;
};

size_t write_cb(char* p, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  if (b->data.size() + len > kMaxBody) {
    b->too_big = true;
    return 0;  // ends the transfer
  }
  b->data.append(p, len);
  return len;
}

}  // namespace

core::Result<std::string> fetch(const std::string& url) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return core::fail("the HTTP client could not be created");
  Body body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect to plain HTTP would let anyone on the path hand us servers.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 6000L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  if (body.too_big) return core::fail("the document is larger than 1 MiB");
  if (rc != CURLE_OK) return core::fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  if (status >= 400) return core::fail("HTTP status " + std::to_string(status));
  if (!base::valid_utf8(body.data)) return core::fail("the document is not text");
  return std::move(body.data);
}

core::Result<std::vector<std::string>> resolve(const std::string& host) {
  auto ips = core::net::resolve_ips(host);
  if (!ips) return core::fail(ips.kind(), base::lower_first(ips.error()));
  return ips;
}

}  // namespace detail

namespace {

// Notes whether the session has written anything yet, so that a failure
// while opening tells the greeting apart from the STARTTLS exchange.
class Watch : public imap::ForwardingTransport {
 public:
  Watch(std::unique_ptr<imap::Transport> t, std::shared_ptr<bool> wrote)
      : ForwardingTransport(std::move(t)), wrote_(std::move(wrote)) {}
  core::Status write_all(std::string_view bytes) override {
    *wrote_ = true;
    return inner().write_all(bytes);
  }

 private:
  std::shared_ptr<bool> wrote_;
};

}  // namespace

std::vector<std::string> unique_hosts(const std::vector<std::string>& hosts) {
  std::set<std::string> covered;
  std::vector<std::string> out;
  for (const auto& h : hosts) {
    auto addrs = detail::resolve(h);
    if (!addrs) {
      out.push_back(h);  // its probe reports why
      continue;
    }
    bool all = true;
    for (const auto& a : *addrs) all = all && covered.count(a);
    if (all) continue;
    out.push_back(h);
    covered.insert(addrs->begin(), addrs->end());
  }
  return out;
}

std::optional<Outgoing> probe_smtp(const std::string& host) {
  auto addrs = detail::resolve(host);
  if (!addrs) return std::nullopt;
  // Port 25 without TLS is never picked: a password must not travel there.
  static const struct {
    uint16_t port;
    const char* mode;
  } order[] = {{587, "starttls"}, {465, "ssl"}};
  for (const auto& o : order) {
    const auto to = core::net::format_host_port(addrs->front(), o.port);
    if (core::net::dial_tcp(to, core::net::Deadline::after(std::chrono::seconds(6))))
      return Outgoing{host, o.mode, o.port, "answered"};
  }
  return Outgoing{host, "starttls", 587, "guessed"};
}

core::Status try_login(const Cfg& cfg, std::string_view password) {
  auto addrs = detail::resolve(cfg.host);
  if (!addrs) return core::fail("resolve: " + addrs.error());
  imap::Endpoint ep;
  ep.host = cfg.host;
  ep.port = cfg.port;
  ep.implicit_tls = false;  // the handshake is done below, to name its failure
  ep.tls.verify = true;
  ep.connect_timeout = std::chrono::milliseconds(6000);
  ep.io_timeout = std::chrono::milliseconds(10000);
  auto t = imap::connect(ep);
  if (!t) return core::fail("connect: " + t.error());
  if (!cfg.starttls) {
    auto hs = (*t)->start_tls();
    if (!hs) {
      // A setup failure reads "tls setup failed: {why}"; the probe log
      // names the step once.
      constexpr std::string_view setup = "tls setup failed: ";
      const std::string& why = hs.error();
      if (hs.kind() == core::ErrorKind::invalid)
        return core::fail("tls setup: " + why.substr(std::min(setup.size(), why.size())));
      return core::fail("tls: " + why);
    }
  }
  auto wrote = std::make_shared<bool>(false);
  auto s = imap::Session::over(std::make_unique<Watch>(std::move(*t), wrote), cfg.starttls);
  if (!s) {
    if (!cfg.starttls || !*wrote) return core::fail("greeting: " + s.error());
    return core::fail("starttls: " + s.error());
  }
  auto in = (*s)->login(cfg.user, password);
  // Whatever ended the login step counts as the server refusing the
  // credentials: the probe does not try them again on another port.
  if (!in) return core::fail(core::ErrorKind::denied, "login: " + in.error());
  (void)(*s)->logout();
  return core::ok();
}

}  // namespace sorvaline::discover
