#include "net.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "sorvaline/discover/discover.h"
#include "sorvaline/imap/client.h"
#include "base/utf8.h"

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

core::Result<std::vector<sockaddr_storage>> resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    std::string t = gai_strerror(rc);
    if (!t.empty()) t[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(t[0])));
    return core::fail(t);
  }
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage s{};
    std::memcpy(&s, ai->ai_addr, ai->ai_addrlen);
    out.push_back(s);
  }
  freeaddrinfo(res);
  return out;
}

bool can_connect(const sockaddr_storage& addr, int timeout_ms) {
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  socklen_t len = addr.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len);
  bool ok = r == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int pr;
    do pr = ::poll(&p, 1, timeout_ms);
    while (pr < 0 && errno == EINTR);
    int err = 0;
    socklen_t el = sizeof err;
    ok = pr == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
  }
  ::close(fd);
  return ok;
}

}  // namespace detail

namespace {

// The raw IP bytes of an address, for comparing hosts.
std::string ip_of(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&s);
    return std::string(reinterpret_cast<const char*>(&a->sin_addr), 4);
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&s);
  return std::string(reinterpret_cast<const char*>(&a->sin6_addr), 16);
}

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
    auto addrs = detail::resolve(h, 993);
    if (!addrs || addrs->empty()) {
      out.push_back(h);  // its probe reports why
      continue;
    }
    bool all = true;
    for (const auto& a : *addrs) all = all && covered.count(ip_of(a));
    if (all) continue;
    out.push_back(h);
    for (const auto& a : *addrs) covered.insert(ip_of(a));
  }
  return out;
}

std::optional<Outgoing> probe_smtp(const std::string& host) {
  auto first = detail::resolve(host, 587);
  if (!first || first->empty()) return std::nullopt;
  // Port 25 without TLS is never picked: a password must not travel there.
  static const struct {
    uint16_t port;
    const char* mode;
  } order[] = {{587, "starttls"}, {465, "ssl"}};
  for (const auto& o : order) {
    auto addrs = detail::resolve(host, o.port);
    if (!addrs || addrs->empty()) return std::nullopt;
    if (detail::can_connect(addrs->front(), 6000)) return Outgoing{host, o.mode, o.port};
  }
  return Outgoing{host, "starttls", 587};
}

core::Status try_login(const Cfg& cfg, std::string_view password) {
  auto addrs = detail::resolve(cfg.host, cfg.port);
  if (!addrs) return core::fail("resolve: " + addrs.error());
  if (addrs->empty()) return core::fail("resolve: no addresses");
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
      const std::string setup = "tls setup failed: ";
      if (hs.error().rfind(setup, 0) == 0)
        return core::fail("tls setup: " + hs.error().substr(setup.size()));
      return core::fail("tls: " + hs.error());
    }
  }
  auto wrote = std::make_shared<bool>(false);
  auto s = imap::Session::over(std::make_unique<Watch>(std::move(*t), wrote), cfg.starttls);
  if (!s) {
    if (!cfg.starttls || !*wrote) return core::fail("greeting: " + s.error());
    return core::fail("starttls: " + s.error());
  }
  auto in = (*s)->login(cfg.user, password);
  if (!in) return core::fail("login: " + in.error());
  (void)(*s)->logout();
  return core::ok();
}

}  // namespace sorvaline::discover
