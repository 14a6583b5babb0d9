/*
 * Performs one HTTP exchange with libcurl under address, scheme, size and time limits. The host is
 * resolved and its addresses are classified before a transfer handle exists. The accepted list
 * then serves twice: as a CURLOPT_RESOLVE entry, so curl does no lookup of its own, and as the
 * Guard that open_socket consults. The callbacks can only stop curl, so they set flags that fetch
 * reads after the transfer, ahead of curl's own result code.
 */
#include "core/http/fetch.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/http/public_ip.h"
#include "core/net/socket.h"
#include "core/util.h"

namespace core::http {
namespace {

using core::ErrorKind;

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// url stays with the strings taken from it: fetch hands that same handle to curl, so the host
// checked and the host requested come from one parse.
struct Parsed {
  std::unique_ptr<CURLU, UrlFree> url;
  std::string scheme, host;
  long port = 0;
};

// Copies the part because libcurl allocates it and wants it back through curl_free; an absent part
// becomes an empty string.
std::string url_part(CURLU* u, CURLUPart what, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(u, what, &out, flags) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

core::Result<Parsed> parse(const std::string& text) {
  Parsed p;
  p.url.reset(curl_url());
  if (!p.url) return core::fail(ErrorKind::io, "the HTTP client could not be created");
  if (curl_url_set(p.url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return core::fail(ErrorKind::invalid, "that is not a web address");
  p.scheme = url_part(p.url.get(), CURLUPART_SCHEME, 0);
  // The ASCII form of the name, as the connection will look it up, so
  // the pinned entry is the one libcurl uses.
  p.host = url_part(p.url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  // Fills in the scheme's usual port when the URL has none, so https gives 443; the pinned entry
  // needs a number.
  std::string port = url_part(p.url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.port = port.empty() ? 0 : std::strtol(port.c_str(), nullptr, 10);
  if (p.scheme != "http" && p.scheme != "https") return core::fail(ErrorKind::invalid, "only http and https addresses are used");
  if (p.host.empty() || p.port <= 0 || p.port > 65535) return core::fail(ErrorKind::invalid, "that web address names no host");
  for (unsigned char c : p.host)
    if (c < 0x21 || c >= 0x7F) return core::fail(ErrorKind::invalid, "that web address names no usable host");
  return p;
}

// The connection may open sockets only to these addresses.
struct Guard {
  std::vector<Ip> allowed;
  bool refused = false;
};

// curl calls this for each connection it wants to open. The address is compared by family and
// bytes; the port is not looked at. A family other than IPv4 or IPv6 leaves ip empty and is
// refused.
curl_socket_t open_socket(void* user, curlsocktype, curl_sockaddr* a) {
  auto* g = static_cast<Guard*>(user);
  std::optional<Ip> ip;
  if (a->family == AF_INET && a->addrlen >= sizeof(sockaddr_in)) {
    // Starts zeroed, as Ip::parse leaves it, so comparing all 16 bytes works for an IPv4 address
    // that fills only 4.
    Ip v4;
    std::memcpy(v4.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&a->addr)->sin_addr, 4);
    ip = v4;
  } else if (a->family == AF_INET6 && a->addrlen >= sizeof(sockaddr_in6)) {
    Ip v6;
    v6.v6 = true;
    std::memcpy(v6.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&a->addr)->sin6_addr, 16);
    ip = v6;
  }
  bool ok = ip && std::any_of(g->allowed.begin(), g->allowed.end(), [&](const Ip& x) {
              return x.v6 == ip->v6 && x.bytes == ip->bytes;
            });
  if (!ok) {
    g->refused = true;
    return CURL_SOCKET_BAD;
  }
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct Sink {
  std::string body;
  std::size_t cap = 0;
  bool over = false;
};

// With a cap of 10 and 8 bytes held, a chunk of 3 is dropped whole while a chunk of 2 still fits.
// Returning fewer bytes than offered makes curl fail the transfer.
std::size_t write_body(char* p, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  std::size_t len = size * n;
  if (s->body.size() + len > s->cap) {
    s->over = true;
    return 0;  // ends the transfer
  }
  s->body.append(p, len);
  return len;
}

// A literal address skips the resolver. Resolver entries that do not parse as addresses are
// dropped, and it is an error only when none remain.
core::Result<std::vector<Ip>> addresses(const Parsed& p, const Policy& policy) {
  std::vector<Ip> out;
  if (auto literal = Ip::parse(p.host)) {
    out.push_back(*literal);
  } else {
    auto names = policy.resolve ? policy.resolve(p.host) : core::net::resolve_ips(p.host);
    if (!names.ok()) return core::fail(ErrorKind::not_found, p.host + " could not be found: " + names.error());
    for (const auto& n : *names)
      if (auto ip = Ip::parse(n)) out.push_back(*ip);
    if (out.empty()) return core::fail(ErrorKind::not_found, p.host + " could not be found.");
  }
  // Every address must pass, so the name cannot hand the connection a
  // local one among public ones.
  for (const auto& ip : out) {
    Reach r = reach_of(ip);
    if (r == Reach::public_net || (r == Reach::loopback && policy.allow_loopback)) continue;
    return core::fail(ErrorKind::denied, p.host + " is not on the public internet (" + ip.text() + ")");
  }
  return out;
}

std::string pin_entry(const Parsed& p, const std::vector<Ip>& ips) {
  std::string e = p.host + ":" + std::to_string(p.port) + ":";
  for (std::size_t i = 0; i < ips.size(); ++i) {
    if (i) e += ",";
    e += ips[i].v6 ? "[" + ips[i].text() + "]" : ips[i].text();
  }
  return e;
}

// Rounds up: 1500 ms gives 2499 / 1000 = 2, and 1 ms gives 1 rather than 0.
std::string seconds(std::chrono::milliseconds ms) {
  auto s = (ms.count() + 999) / 1000;
  return std::to_string(s) + " s";
}

}  // namespace

core::Result<Answer> fetch(const Request& request, const Policy& policy) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto parsed = parse(request.url);
  if (!parsed.ok()) return parsed.take_error();
  const Parsed& p = *parsed;
  auto ips = addresses(p, policy);
  if (!ips.ok()) return ips.take_error();
  // With https_only set, plain http to loopback needs every address to be loopback; one public
  // address among them keeps https required.
  bool all_loopback = std::all_of(ips->begin(), ips->end(), [](const Ip& ip) { return reach_of(ip) == Reach::loopback; });
  bool plain_ok = !policy.https_only || (policy.allow_loopback && all_loopback);
  if (p.scheme == "http" && !plain_ok)
    return core::fail(ErrorKind::invalid, "only https is used to reach " + p.host);

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return core::fail(ErrorKind::io, "the HTTP client could not be created");
  CURL* c = easy.get();
  // curl keeps bare pointers to guard, sink, errbuf and the lists, so they have to live until the
  // transfer is over.
  Guard guard{*ips};
  Sink sink;
  sink.cap = policy.max_body;
  char errbuf[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<curl_slist, ListFree> pin, headers;
  // A numeric host needs no lookup, so there is nothing to pin; open_socket still checks it.
  if (!Ip::parse(p.host)) pin.reset(curl_slist_append(nullptr, pin_entry(p, *ips).c_str()));
  curl_easy_setopt(c, CURLOPT_CURLU, p.url.get());
  if (pin) curl_easy_setopt(c, CURLOPT_RESOLVE, pin.get());
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &guard);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, plain_ok ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // a proxy would resolve the name itself
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(policy.time_limit.count()));
  // Stops early when the server announces a larger size; write_body covers answers that announce
  // none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(policy.max_body));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  if (!policy.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, policy.user_agent.c_str());
  if (!request.post_body.empty()) {
    headers.reset(curl_slist_append(nullptr, ("Content-Type: " + request.content_type).c_str()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    // The size goes first: COPYPOSTFIELDS copies at once, and without a size it would stop at the
    // first NUL.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.post_body.size()));
    curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, request.post_body.c_str());
  }
  CURLcode rc = curl_easy_perform(c);
  // The callbacks' flags come first, since curl would report a refused socket as a plain
  // connection failure and a capped body as a write error.
  if (guard.refused) return core::fail(ErrorKind::denied, p.host + " was reached at an address that was not checked");
  if (sink.over || rc == CURLE_FILESIZE_EXCEEDED)
    return core::fail(ErrorKind::io, "the answer from " + p.host + " is larger than " + std::to_string(policy.max_body) + " bytes");
  if (rc == CURLE_OPERATION_TIMEDOUT)
    return core::fail(ErrorKind::timeout, p.host + " did not answer within " + seconds(policy.time_limit));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return core::fail(ErrorKind::io, p.host + " could not be reached: " + why);
  }
  Answer a;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  char* type = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) a.content_type = type;
  a.body = std::move(sink.body);
  return a;
}

core::Result<Answer> fetch(const std::string& url, const Policy& policy) {
  Request r;
  r.url = url;
  return fetch(r, policy);
}

// The pairs a,1 and b,2 give "a=1&b=2". No fields give an empty string, which as a post_body would
// mean a GET.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += core::pct_encode(name) + "=" + core::pct_encode(value);
  }
  return out;
}

}  // namespace core::http
