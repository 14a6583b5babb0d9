// The gateway's answers: successful pages, JSON and bytes (`respond_raw`),
// refusals (`respond_err`, `respond_err_html`), 303 redirects, the empty
// 204 of desktop actions, and the refusal page of a published page.
//
// Stateless; each consumes (answers) its request. Write errors are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/http.h"

namespace gateway {

inline constexpr const char* kCsp = "default-src 'self' 'unsafe-inline' data:; frame-ancestors 'none'";
inline constexpr const char* kHtml = "text/html; charset=utf-8";
inline constexpr const char* kJson = "application/json";
inline constexpr const char* kJsonUtf8 = "application/json; charset=utf-8";
inline constexpr const char* kBytes = "application/octet-stream";

// The page-script blocks put into framed pages.
const std::string& ring_block();
const std::string& unread_poll_block();

// A page carrying the program's title and no ring style yet gets the ring
// block and then the unread-poll block before its last "</body>" (or at
// its end). Anything else comes back unchanged.
std::string inject_page_scripts(std::string html);

// 200 with the security headers; HTML gets the page scripts (a body that
// is not UTF-8 is sent empty); Set-Cookie with `token` when set_cookie.
// `csp` replaces the general page policy (see gateway/csp.h).
void respond_raw(http::Request& req, std::string_view content_type, std::string body, bool set_cookie,
                 const std::string& token, std::string_view csp = kCsp);
// As respond_raw, then hands the body's memory back (its text is unspecified).
std::string respond_raw_returning(http::Request& req, std::string_view content_type, std::string body,
                                  bool set_cookie, const std::string& token, std::string_view csp = kCsp);

// The "refused" page with the escaped message; logged to standard error.
void respond_err(http::Request& req, std::uint16_t status, const std::string& message);
void respond_err_html(http::Request& req, std::uint16_t status, const std::string& message, std::string page);

void respond_redirect(http::Request& req, const std::string& location);
// A 303 that also sets the token cookie: the launch address answered with
// the same address without its token, so the token leaves the address bar
// and the history.
void respond_redirect_with_cookie(http::Request& req, const std::string& location, const std::string& token);

// The 401 refusal of a request without the launch token: what to open
// instead, and no link back into the same refusal.
void respond_unadmitted(http::Request& req);

// Status 204, empty body, only Cache-Control "no-store".
void respond_no_content(http::Request& req);

// 503 "busy": the accept loop's answer, without the gateway's headers.
void respond_busy(http::Request& req);

// The refused page of a published page that failed its checks.
std::string error_page(const std::string& coord, const std::string& reason);

// The refused page itself (what respond_err sends).
std::string refused_page(std::uint16_t status, const std::string& message);

}  // namespace gateway
