#include "gateway/gateway.h"

#include <algorithm>
#include <exception>
#include <iostream>

#include "gateway/url.h"
#include "base/ascii.h"
#include "base/ct_equal.h"
#include "base/utf8.h"

namespace gateway {
namespace {

// Gives the in-flight slot back however the route ends.
struct SlotGuard {
  std::atomic<std::size_t>& n;
  ~SlotGuard() { n.fetch_sub(1); }
};

// The Host values that name this gateway: DNS rebinding would send
// another name.
bool host_is_ours(std::string_view host, std::uint16_t port) {
  const std::string p = ":" + std::to_string(port);
  for (const char* name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (http::iequals(host, std::string(name) + p)) return true;
  }
  return false;
}

bool origin_is_ours(std::string_view origin, std::uint16_t port) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !http::iequals(origin.substr(0, scheme.size()), scheme)) return false;
  return host_is_ours(origin.substr(scheme.size()), port);
}

// The scheme and authority of an absolute http URL ("http://host:port"),
// without path, query or fragment.
std::string_view origin_of_url(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() <= scheme.size() || !http::iequals(url.substr(0, scheme.size()), scheme)) return {};
  std::size_t end = url.find_first_of("/?#", scheme.size());
  return url.substr(0, end);
}

// The one value of a header, or nothing when it is absent or repeated: a
// repeated one must not let its first copy speak for the request.
std::optional<std::string_view> single_header(const http::Request& req, std::string_view name) {
  if (req.header_count(name) != 1) return std::nullopt;
  return req.header(name);
}

}  // namespace

bool from_own_pages(const http::Request& req, std::uint16_t port) {
  // Fetch Metadata says who asked: "none" is the user or the window
  // itself (typed address, bookmark, the window's own load).
  if (req.header_count("sec-fetch-site") > 0) {
    auto site = single_header(req, "sec-fetch-site");
    return site && (*site == "same-origin" || *site == "none");
  }
  if (req.header_count("origin") > 0) {
    auto origin = single_header(req, "origin");
    return origin && origin_is_ours(*origin, port);
  }
  auto referer = single_header(req, "referer");
  return referer && origin_is_ours(origin_of_url(*referer), port);
}

std::string Ctx::q(const std::string& key) const {
  auto it = query.find(key);
  return it == query.end() ? std::string() : it->second;
}

std::optional<std::string> Ctx::q_opt(const std::string& key) const {
  auto it = query.find(key);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

void Ctx::page(std::string html) { respond_raw(req, kHtml, std::move(html), set_cookie, app.token); }
void Ctx::page(std::string html, std::string_view csp) {
  respond_raw(req, kHtml, std::move(html), set_cookie, app.token, csp);
}
std::string Ctx::page_returning(std::string html, std::string_view csp) {
  return respond_raw_returning(req, kHtml, std::move(html), set_cookie, app.token, csp);
}
void Ctx::json(std::string body, std::string_view content_type) {
  respond_raw(req, content_type, std::move(body), set_cookie, app.token);
}
void Ctx::bytes(std::string body, std::string_view content_type) {
  respond_raw(req, content_type, std::move(body), set_cookie, app.token);
}
void Ctx::refuse(std::uint16_t status, const std::string& message) { respond_err(req, status, message); }

bool Ctx::may_act() {
  if (own_page) return true;
  respond_err(req, 403, std::string(kForeignActText));
  return false;
}

void Routes::owner(std::string name) { owner_ = std::move(name); }

void Routes::add(std::string_view method, std::unordered_map<std::string, RouteFn>& table, const std::string& path,
                 RouteFn fn) {
  std::string key = std::string(method) + " " + path;
  auto [it, first] = owners_.try_emplace(key, owner_);
  if (!first && !conflict_) conflict_ = key + " is registered twice, by " + it->second + " and by " + owner_;
  table[path] = std::move(fn);
}

void Routes::get(const std::string& path, RouteFn fn) { add("GET", get_, path, std::move(fn)); }
void Routes::post(const std::string& path, RouteFn fn) { add("POST", post_, path, std::move(fn)); }
void Routes::get_action(const std::string& path, RouteFn fn) {
  add("GET", get_, path, [fn = std::move(fn)](Ctx& c) {
    if (c.may_act()) fn(c);
  });
}

core::Status Routes::conflicts() const {
  if (conflict_) return core::fail(core::ErrorKind::invalid, *conflict_);
  return core::ok();
}

const RouteFn* Routes::find(std::string_view method, const std::string& path) const {
  const auto& table = method == "GET" ? get_ : post_;
  auto it = table.find(path);
  return it == table.end() ? nullptr : &it->second;
}

bool cookie_admits(const http::Request& req, const std::string& token) {
  const std::string want = "tovu_token=" + token;
  bool found = false;
  for (const http::Header& h : req.headers()) {
    if (!http::iequals(h.name, "cookie")) continue;
    std::string_view v = h.value;
    std::size_t pos = 0;
    while (pos <= v.size()) {
      std::size_t semi = v.find(';', pos);
      std::string_view piece = base::trim_unicode(v.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      // Every piece is compared, so the time taken does not tell where
      // the token item sits or how much of it matched.
      if (base::ct_equal(piece, want)) found = true;
      if (semi == std::string_view::npos) break;
      pos = semi + 1;
    }
  }
  return found;
}

namespace {

// A navigation: browsers ask for HTML when they open an address; scripts'
// fetches and plain tools ask for anything.
bool asks_for_page(const http::Request& req) {
  auto accept = req.header("accept");
  return accept && base::ascii_lower(*accept).find("text/html") != std::string::npos;
}

void tell(const LogLine& log, const std::string& line) {
  if (log) return log(line);
  std::cerr << "tovu-contact: gateway: " << line << "\n" << std::flush;
}

// Runs the route; an exception is told with the route it escaped and
// passed on.
void run_route(const RouteFn& route, Ctx& ctx, const LogLine& log) {
  // Named before the route runs: it may move the request on.
  const std::string what = ctx.req.method() + " " + ctx.path;
  try {
    route(ctx);
  } catch (const std::exception& e) {
    tell(log, what + " failed: " + e.what());
    throw;
  } catch (...) {
    tell(log, what + " failed with an exception of unknown type");
    throw;
  }
}

}  // namespace

void handle_request(http::Request req, const std::shared_ptr<shell::App>& app, const Routes& routes,
                    std::uint16_t port, const LogLine& log) {
  // With two of either, a check that reads the first could pass a request
  // that a browser or proxy read by the second.
  if (req.header_count("host") > 1 || req.header_count("origin") > 1) {
    respond_err(req, 400, "a request may carry only one Host and one Origin header");
    return;
  }
  auto host = req.header("host");
  if (!host || !host_is_ours(*host, port)) {
    respond_err(req, 400, "this gateway answers only to its own address");
    return;
  }
  auto target = parse_target(req.target());
  if (!target.ok()) {
    respond_err(req, 400, "bad request target");
    return;
  }
  const std::string target_query = target->query;
  Ctx ctx{req, *app, app, std::move(target->path), form_map(target->query), {}, false, false};
  if (auto it = ctx.query.find("t"); it != ctx.query.end()) ctx.t = it->second;

  // A sandboxed published page posts its form with "Origin: null". Only
  // its own submission route takes that, and the route admits it by the
  // page's submission token alone: the cookie the browser sends along
  // must not let another site's page act with the user's authority.
  auto origin = req.header("origin");
  bool sandboxed_submit = req.method() == "POST" && ctx.path == kSubmitPath && origin && *origin == "null";
  if (req.method() == "POST" && origin && !sandboxed_submit && !origin_is_ours(*origin, port)) {
    respond_err(req, 403, "this gateway takes forms only from its own pages");
    return;
  }
  bool t_ok = base::ct_equal(ctx.t, app->token);
  if (!sandboxed_submit && !cookie_admits(req, app->token) && !t_ok) {
    respond_unadmitted(req);
    return;
  }
  // A browser opening the launch address: the cookie is set and the same
  // address follows without the token, so the token stays out of the
  // address bar and the history. A script's fetch, or a tool that asks for
  // no page, is answered in place.
  if (t_ok && !sandboxed_submit && req.method() == "GET" && asks_for_page(req)) {
    std::string rest = query_without(target_query, "t");
    // One leading slash: "//host/..." would name another site.
    std::string path = "/" + ctx.path.substr(std::min(ctx.path.find_first_not_of('/'), ctx.path.size()));
    respond_redirect_with_cookie(req, path + (rest.empty() ? "" : "?" + rest), app->token);
    return;
  }
  ctx.set_cookie = t_ok && !sandboxed_submit;
  ctx.sandboxed = sandboxed_submit;
  ctx.own_page = !sandboxed_submit && from_own_pages(req, port);

  const std::string& method = req.method();
  if (method != "GET" && method != "POST") {
    respond_err(req, 405, "method not allowed");
    return;
  }
  const RouteFn* route = routes.find(method, ctx.path);
  if (!route) {
    respond_err(req, method == "GET" ? 404 : 405, "no such route");
    return;
  }
  run_route(*route, ctx, log);
}

core::Result<Running> start(std::unique_ptr<http::Server> server, std::shared_ptr<shell::App> app,
                            std::shared_ptr<const Routes> routes, LogLine log) {
  Running r;
  r.port = server->port();
  r.ip = server->ip();
  auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  r.in_flight = in_flight;
  std::uint16_t port = r.port;
  // Each request runs on its connection's worker. Past the bound on
  // requests in flight it is answered "busy" at once, body unread.
  auto st = server->serve([app, routes, in_flight, port, log = std::move(log)](http::Request req) {
    if (in_flight->fetch_add(1) >= kMaxInFlight) {
      in_flight->fetch_sub(1);
      respond_busy(req);
      return;
    }
    SlotGuard slot{*in_flight};
    try {
      handle_request(std::move(req), app, *routes, port, log);
    } catch (...) {
      // The route failed unexpectedly (handle_request told which): its
      // request has been dropped and answered with an empty 500 by the
      // server; the gateway goes on.
    }
  });
  if (!st.ok()) return st.take_error();
  r.server = std::shared_ptr<http::Server>(std::move(server));
  return r;
}

void Running::stop(core::net::Deadline d) const {
  if (server) server->stop(d);
}

}  // namespace gateway
