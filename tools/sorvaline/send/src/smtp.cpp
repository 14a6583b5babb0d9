#include "smtp.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "sorvaline/send/text.h"

namespace sorvaline::send {

namespace {
std::mutex ca_mu;
std::string ca_path;

// The test seam's file, else SSL_CERT_FILE: the one setting by which a
// user trusts a CA of their own, read by the IMAP side's TLS library too.
// libcurl names its built-in bundle itself, so it is passed on here; the
// system's certificate folder stays trusted beside it.
std::string ca_file() {
  {
    std::lock_guard<std::mutex> l(ca_mu);
    if (!ca_path.empty()) return ca_path;
  }
  const char* env = std::getenv("SSL_CERT_FILE");
  return env ? std::string(env) : std::string();
}

constexpr long kTimeoutSecs = 25;
}  // namespace

void set_ca_file(std::string path) {
  std::lock_guard<std::mutex> l(ca_mu);
  ca_path = std::move(path);
}

namespace detail {
namespace {

void init_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The host goes into a URL: only a host name (ASCII or not), or an address
// literal, may, so that nothing in it can turn into a user, a path or a
// second host.
bool usable_host(const std::string& h) {
  if (h.empty()) return false;
  for (unsigned char c : h) {
    bool ok = c >= 0x80 || std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == ':' ||
              c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

struct Upload {
  const std::string& data;
  size_t pos = 0;
};

size_t read_cb(char* buf, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t room = size * n;
  size_t left = up->data.size() - up->pos;
  size_t take = left < room ? left : room;
  std::memcpy(buf, up->data.data() + up->pos, take);
  up->pos += take;
  return take;
}

struct Easy {
  CURL* c = curl_easy_init();
  curl_slist* rcpt = nullptr;
  ~Easy() {
    if (rcpt) curl_slist_free_all(rcpt);
    if (c) curl_easy_cleanup(c);
  }
};

}  // namespace

core::Result<Plan> plan(const SmtpConfig& cfg) {
  std::string host = cfg.host;
  // Trimmed by the caller; an address literal keeps or gets its brackets.
  if (!usable_host(host)) return core::fail("the host name " + debug_quote(host) + " is not usable");
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  Plan p;
  bool implicit = cfg.mode == "ssl";
  bool none = cfg.mode == "none";
  // The URL path is the name we greet with.
  p.url = std::string(implicit ? "smtps://" : "smtp://") + host + ":" + std::to_string(cfg.port) +
          "/localhost";
  p.require_tls = !implicit && !none;
  // A password is never written onto an unencrypted connection, except to
  // a server on this machine.
  p.credentials = !none || is_loopback_host(cfg.host);
  // Without any login there is nothing to authenticate with: an empty AUTH
  // would only turn a server that needs none into a refusal.
  if (cfg.user.empty() && cfg.pass.empty()) p.credentials = false;
  return p;
}

core::Status deliver(const SmtpConfig& cfg, const Plan& p, const std::string& envelope_from,
                     const std::vector<std::string>& envelope_to, const std::string& message) {
  init_curl();
  Easy e;
  if (!e.c) return core::fail("the SMTP client could not be created");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Upload up{message};
  CURL* c = e.c;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_URL, p.url.c_str());
  curl_easy_setopt(c, CURLOPT_USE_SSL, p.require_tls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, cfg.insecure ? 0L : 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, cfg.insecure ? 0L : 2L);
  std::string ca = ca_file();
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (p.credentials) {
    curl_easy_setopt(c, CURLOPT_USERNAME, cfg.user.c_str());
    if (cfg.xoauth2) {
      // Only the bearer mechanism: a token must never go out as a password.
      curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, cfg.pass.c_str());
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    } else {
      curl_easy_setopt(c, CURLOPT_PASSWORD, cfg.pass.c_str());
      curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    }
  }
  // 25 seconds to connect, for each server answer, and without progress.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, kTimeoutSecs);
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kTimeoutSecs);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kTimeoutSecs);
  std::string from = "<" + envelope_from + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  for (const auto& r : envelope_to) e.rcpt = curl_slist_append(e.rcpt, ("<" + r + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, e.rcpt);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_cb);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) return core::fail(errbuf[0] ? errbuf : curl_easy_strerror(rc));
  return core::ok();
}

}  // namespace detail
}  // namespace sorvaline::send
