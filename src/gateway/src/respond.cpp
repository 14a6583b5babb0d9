/*
 * Builds and sends the gateway's replies: content, refusals, redirects, and the empty and busy
 * answers. Content and refusals get their type, policy and cache headers from add_security; the
 * other replies set the few headers they need themselves. HTML content is first made valid UTF-8
 * and then given the ring and unread scripts, while refusals go out without them. Refusals also
 * write a line to stderr. The helpers that build refusal pages insert HTML as given, so escaping
 * is done by whoever calls them.
 */
#include "gateway/respond.h"

#include <cstdio>
#include <mutex>

#include "core/util.h"
#include "gateway/frame.h"
#include "gateway/url.h"
#include "base/ct_equal.h"
#include "base/utf8.h"
#include "base/clean_text.h"

namespace gateway {
namespace {

// Appends without looking for existing headers, so call it once for a response. A caller that
// needs another policy than kCsp passes its own.
void add_security(http::Response& r, std::string_view content_type, std::string_view csp = kCsp) {
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.headers.emplace_back("Content-Security-Policy", std::string(csp));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  // No referrer ever leaves for another site. "no-referrer" would also make
  // the browser send "Origin: null" with the page's own form posts, which
  // the Origin check must refuse: no form of a page would work.
  r.headers.emplace_back("Referrer-Policy", "same-origin");
  r.headers.emplace_back("Cache-Control", "no-store");
}

// HttpOnly keeps page scripts from reading the token, and SameSite=Strict keeps it off requests
// that other sites start. Without an expiry it is a session cookie. The token is inserted as is,
// so it must not hold a semicolon.
std::string token_cookie(const std::string& token) {
  return "tovu_token=" + token + "; HttpOnly; SameSite=Strict; Path=/";
}

// Inserts `block` before the last "</body>", or appends it.
void insert_before_body_end(std::string& html, const std::string& block) {
  // The last match is taken because the same text may stand earlier, for instance inside a script
  // string.
  std::size_t at = html.rfind("</body>");
  if (at == std::string::npos) {
    html += block;
  } else {
    html.insert(at, block);
  }
}

// A refusal is read like any page: the frame's colours in both schemes,
// the navigation, and a way back to where the user came from.
std::string refusal(const std::string& heading, const std::string& text_html, const char* back_text) {
  // Two divs are closed below but only the panel is opened here: plain_head must leave the body
  // and one div open. heading, text_html and back_text go in unescaped. The link goes back in
  // history when there is an entry to go back to, and otherwise to "/".
  std::string page = plain_head("refused");
  page += "<div class=\"panel\"><h2 class=\"refused\">" + heading + "</h2><p>" + text_html + "</p>";
  page += "<p><a href=\"/\" onclick=\"if(history.length>1){history.back();return false;}\">";
  page += back_text;
  page += "</a></p></div></div></body>";
  return page;
}

}  // namespace

const std::string& ring_block() {
  // The style's id is also the mark by which inject_page_scripts knows a page that already has
  // these blocks, so the two must change together. The script polls at once and then every 1.5
  // seconds; a failed poll leaves the links as they were.
  static const std::string block =
      "<style id=\"tovu-ring-style\">@keyframes tovublink{0%{opacity:1}50%{opacity:.15}100%{opacity:1}}"
      "nav a.ringing{background:#8aff06;color:#0b0d10;animation:tovublink .9s linear infinite;"
      "border-radius:8px;padding:2px 8px}</style>"
      "<script id=\"tovu-ring-poll\">(function(){function tick(){"
      "fetch('/call/incoming').then(function(r){return r.json();}).then(function(j){"
      "var on=!!(j&&j.pending===true);"
      "document.querySelectorAll('nav a[href=\"/call\"]').forEach(function(a){"
      "if(on){a.classList.add('ringing');}else{a.classList.remove('ringing');}});"
      "}).catch(function(){});}"
      "tick();setInterval(tick,1500);})();</script>";
  return block;
}

// The unread poll. A busy store answers "busy": true with a zero count;
// such a poll is skipped whole, so the real count that follows is not
// mistaken for new mail.
const std::string& unread_poll_block() {
  // The first count only sets the baseline (last is null), so mail already waiting at page load
  // raises no notification. Counts of 2, busy, 2, 5 notify once, at 5, since the busy answer
  // leaves last at 2. Polling starts 2.5 seconds after load and then repeats every 60 seconds.
  static const std::string block =
      "<script id=\"tovu-unread-poll\">(function(){var last=null;function poll(){"
      "fetch('/mail/unread').then(function(r){return r.json();}).then(function(j){"
      "if(j&&j.busy){return;}"
      "var n=(j&&j.total)?j.total:0;"
      "document.title=n>0?('('+n+') TOVU Zedazur'):'TOVU Zedazur';"
      "fetch('/badge?n='+n).catch(function(){});"
      "if(last!==null&&n>last){var parts=[];var acc=(j&&Array.isArray(j.accounts))?j.accounts:[];"
      "for(var i=0;i<acc.length;i++){var a=acc[i];if(a&&a.unread>0){parts.push(a.name+': '+a.unread);}}"
      "var body=parts.length?parts.join(' | '):(n+' unread');"
      "fetch('/notify?t='+encodeURIComponent('New mail')+'&b='+encodeURIComponent(body)).catch(function(){});}"
      "last=n;}).catch(function(){});}"
      "setTimeout(function(){poll();setInterval(poll,60000);},2500);})();</script>";
  return block;
}

std::string inject_page_scripts(std::string html) {
  // Only pages that carry the program's name get the scripts; other HTML passes through unchanged.
  // This must be tested before inserting, since the unread block holds that name itself.
  if (html.find("TOVU Zedazur") == std::string::npos) return html;
  if (html.find("tovu-ring-style") != std::string::npos) return html;
  insert_before_body_end(html, ring_block());
  // The ring block contains no "</body>", so this search finds the page's own tag again and the
  // unread script lands after the ring script.
  insert_before_body_end(html, unread_poll_block());
  return html;
}

void respond_raw(http::Request& req, std::string_view content_type, std::string body, bool set_cookie,
                 const std::string& token, std::string_view csp) {
  (void)respond_raw_returning(req, content_type, std::move(body), set_cookie, token, csp);
}

// The status is fixed at 200, and token is read only when set_cookie is true.
std::string respond_raw_returning(http::Request& req, std::string_view content_type, std::string body,
                                  bool set_cookie, const std::string& token, std::string_view csp) {
  // Comparing nine characters lets "text/html; charset=UTF-8" match too. Other types go out byte
  // for byte.
  if (content_type.substr(0, 9) == "text/html") {
    // A page is sent as valid UTF-8 without stray controls: a bad byte
    // becomes U+FFFD instead of costing the whole page.
    if (!base::clean_text(body)) body = base::utf8_lossy_text(body);
    body = inject_page_scripts(std::move(body));
  }
  http::Response r;
  r.status = 200;
  r.body = std::move(body);
  add_security(r, content_type, csp);
  if (set_cookie) {
    r.headers.emplace_back("Set-Cookie", token_cookie(token));
  }
  return req.respond_returning_body(std::move(r));
}

// The message is plain text and is escaped here; the heading holds just a number and needs no
// escaping.
std::string refused_page(std::uint16_t status, const std::string& message) {
  return refusal("refused (" + std::to_string(status) + ")", core::html_escape(message), "back");
}

void respond_err(http::Request& req, std::uint16_t status, const std::string& message) {
  respond_err_html(req, status, message, refused_page(status, message));
}

// message goes only to stderr and page only to the browser, so the two may differ. The page must
// already be escaped.
void respond_err_html(http::Request& req, std::uint16_t status, const std::string& message, std::string page) {
  http::Response r;
  r.status = status;
  r.body = std::move(page);
  add_security(r, kHtml);
  // The line is put together first and written with one call, so output from other threads does
  // not land between its pieces.
  std::string line = "tovu-contact: refused " + std::to_string(status) + ": " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  req.respond(std::move(r));
}

namespace {

// A 303 makes the browser fetch the new address with GET, so reloading the result does not post a
// form again. location is sent as given and must already be encoded. With no-referrer, the request
// that follows carries no Referer.
http::Response redirect_to(const std::string& location) {
  http::Response r;
  r.status = 303;
  r.headers.emplace_back("Location", location);
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

}  // namespace

void respond_redirect(http::Request& req, const std::string& location) { req.respond(redirect_to(location)); }

// The cookie travels on the redirect itself, so the browser already holds it when it asks for the
// new location.
void respond_redirect_with_cookie(http::Request& req, const std::string& location, const std::string& token) {
  http::Response r = redirect_to(location);
  r.headers.emplace_back("Set-Cookie", token_cookie(token));
  req.respond(std::move(r));
}

void respond_unadmitted(http::Request& req) {
  // No links, not even the navigation: every page answers 401 until the
  // token is held.
  std::string page = doc_head("refused");
  page += "<body><div class=\"app\"><div class=\"panel\"><h2 class=\"refused\">refused (401)</h2>";
  page += "<p>This page opens only with the program's launch token, which this browser does not hold yet.</p>"
          "<p>Open the address that the program printed when it started: the line "
          "<code>TOVU Zedazur gateway (headless): http://127.0.0.1:\xE2\x80\xA6/?t=\xE2\x80\xA6</code> on its "
          "standard output. It sets the token in this browser, and every page opens from then on. A program that "
          "was started again prints a new address.</p></div></div></body>";
  // The log gets this short reason, while the page explains to the user how to get the token.
  respond_err_html(req, 401, "this gateway needs the app's launch token", std::move(page));
}

// A 204 has no body, so it needs no content type or content policy.
void respond_no_content(http::Request& req) {
  http::Response r;
  r.status = 204;
  r.headers.emplace_back("Cache-Control", "no-store");
  req.respond(std::move(r));
}

void respond_busy(http::Request& req) {
  http::Response r;
  r.status = 503;
  r.headers.emplace_back("Content-Type", "text/plain; charset=UTF-8");
  r.body = "busy";
  req.respond(std::move(r));
}

// Only builds the page; sending it and choosing a status are left to the caller. Both arguments
// are escaped because refusal inserts its text as HTML.
std::string error_page(const std::string& coord, const std::string& reason) {
  return refusal("refused", "page <code>" + core::html_escape(coord) + "</code>: " + core::html_escape(reason), "back");
}

}  // namespace gateway
