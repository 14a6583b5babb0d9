// The sealing service's two requests: POST {base}/register and
// {base}/disable with form fields, answered by a JSON object.
#include <cstdlib>

#include "base/ascii.h"
#include "base/utf8.h"
#include "mail/relay.h"

namespace relay {
namespace {

// Nobody owns this name, so nothing is ever sent before the user names a
// service of their choice in TOVU_RELAY_ENDPOINT.
constexpr const char* kBuiltInBase = "https://sealing.tovu-zedazur.invalid/relay";

core::Status post(const core::http::Policy& policy, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& fields) {
  core::http::Request req;
  req.url = endpoint_base() + path;
  req.post_body = core::http::form_encode(fields);
  auto answer = core::http::fetch(req, policy);
  if (!answer.ok()) return answer.take_error();
  if (answer->status >= 400) return core::fail(core::ErrorKind::io, "the sealing service answered HTTP " + std::to_string(answer->status));
  std::string text(base::trim(base::utf8_lossy(answer->body)));
  if (confirms(text)) return core::ok();
  if (text.empty()) return core::fail(core::ErrorKind::io, "the sealing service gave an empty answer");
  return core::fail(core::ErrorKind::io, text);
}

}  // namespace

core::http::Policy SealedRelayState::service_policy() {
  core::http::Policy p;
  p.https_only = true;  // the form carries the mailbox password
  p.allow_loopback = false;
  p.max_body = 64 * 1024;
  p.time_limit = std::chrono::seconds(20);
  p.user_agent = "RUVOZ-mail/0.1 (sealed relay registration)";
  return p;
}

std::string endpoint_base() {
  if (const char* v = std::getenv("TOVU_RELAY_ENDPOINT"); v && base::valid_utf8(v)) {
    std::string_view s = base::trim_unicode(v);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    if (!s.empty()) return std::string(s);
  }
  return kBuiltInBase;
}

core::Status register_account(const core::http::Policy& policy, const std::string& address,
                              const std::string& password, const std::string& pub_hex) {
  return post(policy, "/register", {{"address", address}, {"password", password}, {"pubkey", pub_hex}});
}

core::Status disable(const core::http::Policy& policy, const std::string& address, const std::string& password) {
  return post(policy, "/disable", {{"address", address}, {"password", password}});
}

}  // namespace relay
