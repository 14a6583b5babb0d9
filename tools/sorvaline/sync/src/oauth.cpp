// OAuth 2 refresh-token grant over libcurl. The whole request is bounded by
// one time-out; certificates are checked against the system store.
#include <curl/curl.h>

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "sorvaline/sync/session.h"

namespace sorvaline::sync {
namespace {

// libcurl may call this several times for one answer, each time with the next piece. Returning
// less than it was given makes the transfer fail, so an answer above 1 MiB (1,048,576 bytes) ends
// as an error from curl_easy_perform.
size_t collect(char* ptr, size_t size, size_t n, void* user) {
  auto* out = static_cast<std::string*>(user);
  // A token answer is small; refuse to hold an endless one.
  if (out->size() + size * n > (1u << 20)) return 0;
  out->append(ptr, size * n);
  return size * n;
}

// Escaping keeps characters that separate form fields inside the value: "a+b&c" becomes
// "a%2Bb%26c". The buffer belongs to libcurl, so it is copied and then released with curl_free,
// which accepts null.
std::string form_escape(CURL* c, const std::string& v) {
  char* e = curl_easy_escape(c, v.c_str(), static_cast<int>(v.size()));
  std::string out = e ? e : "";
  curl_free(e);
  return out;
}

bool allowed_endpoint(const std::string& url) {
  auto starts = [&](std::string_view p) { return base::ascii_istarts_with(url, p); };
  if (starts("https://")) return true;
  return starts("http://127.0.0.1:") || starts("http://127.0.0.1/") || starts("http://localhost:") ||
         starts("http://localhost/") || starts("http://[::1]");
}

}  // namespace

core::Result<TokenRefresh> refresh_access_token(const std::string& endpoint, const std::string& client_id,
                                                const std::string& refresh_token, const std::string& scope) {
  if (!allowed_endpoint(endpoint))
    return core::fail("token endpoint unreachable: the endpoint must be an https:// address");
  static std::once_flag once;
  // Global set-up must be done once before any handle is made; call_once makes threads arriving
  // together wait for it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return core::fail("token endpoint unreachable: cannot start the HTTP client");
  std::string body = "grant_type=refresh_token&client_id=" + form_escape(c, client_id) +
                     "&refresh_token=" + form_escape(c, refresh_token) + "&scope=" + form_escape(c, scope);
  std::string answer;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(c, CURLOPT_URL, endpoint.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so body must stay alive and unchanged until the transfer is
  // over.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https,http");
  // allowed_endpoint has looked at this address only, so a redirect is not followed and the
  // refresh token is not posted on to its target.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // The handle uses the header list during the transfer, so the list is freed only afterwards, and
  // before the returns below.
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return core::fail(std::string("token endpoint unreachable: ") + curl_easy_strerror(rc));
  if (status >= 400) return core::fail("token endpoint answered " + std::to_string(status));
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(answer);
  } catch (const nlohmann::json::exception& e) {
    return core::fail(std::string("token response is not json: ") + e.what());
  }
  if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string())
    return core::fail("the token response has no access_token");
  TokenRefresh out;
  out.access_token = j["access_token"].get<std::string>();
  // A server may leave the refresh token out when the old one stays valid; the caller then gets
  // back the one it passed in.
  out.refresh_token = j.contains("refresh_token") && j["refresh_token"].is_string()
                          ? j["refresh_token"].get<std::string>()
                          : refresh_token;
  // A missing, negative or non-integer lifetime is no error: expires_in just keeps its default.
  if (j.contains("expires_in") && j["expires_in"].is_number_integer() && j["expires_in"].get<int64_t>() >= 0)
    out.expires_in = j["expires_in"].get<uint64_t>();
  return out;
}

}  // namespace sorvaline::sync
