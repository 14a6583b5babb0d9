#include "mail/one_click.h"

#include "core/http/fetch.h"

namespace mail {

core::Status send_one_click(const std::string& url, const OneClickOptions& opts) {
  core::http::Policy policy;
  // RFC 8058 names an HTTPS address; plain http only to a test's loopback.
  policy.https_only = true;
  policy.allow_loopback = opts.allow_private;
  policy.max_body = 64 * 1024;
  policy.time_limit = opts.timeout;
  policy.user_agent = "tovu-zedazur";
  core::http::Request req;
  req.url = url;
  req.post_body = core::http::form_encode({{"List-Unsubscribe", "One-Click"}});
  auto answer = core::http::fetch(req, policy);
  if (!answer) return answer.take_error();
  if (answer->status < 200 || answer->status > 299)
    return core::fail("the list's server answered HTTP " + std::to_string(answer->status));
  return core::ok();
}

}  // namespace mail
