// The local gateway: the accept loop with its bound on requests in flight,
// the request prologue (target, query, launch token and cookie) and the
// dispatch on exact method and path.
//
// Routes are registered into a `Routes` table once at start-up, by each
// subsystem that owns routes, and the table is read-only afterwards; it
// is shared by every worker thread. Each method and path has one owner:
// a second registration is a conflict that start-up refuses.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/result.h"
#include "gateway/http.h"
#include "gateway/respond.h"
#include "shell/app.h"

namespace gateway {

// At most this many requests are in routes at once; more get "busy".
inline constexpr std::size_t kMaxInFlight = 33;

// The form submission route of sandboxed published pages (Origin: null).
inline constexpr std::string_view kSubmitPath = "/__tovu_submit";

// What the prologue made of one request, handed to its route.
struct Ctx {
  http::Request& req;
  shell::App& app;
  std::shared_ptr<shell::App> app_ref;  // for threads the route starts
  std::string path;
  std::map<std::string, std::string> query;  // last value of a key wins
  std::string t;                             // query "t", or ""
  bool set_cookie = false;                   // t equals the launch token
  // A POST to kSubmitPath from a sandboxed page: neither the cookie nor t
  // was checked; the route must admit it by its own submission token.
  bool sandboxed = false;
  // The request came from one of the gateway's own pages or from the
  // window itself (see from_own_pages); only then may a GET act.
  bool own_page = false;

  // The query value, or "" when absent.
  std::string q(const std::string& key) const;
  std::optional<std::string> q_opt(const std::string& key) const;

  // 200 answers through respond_raw, passing set_cookie on.
  void page(std::string html);
  void page(std::string html, std::string_view csp);  // a page policy of its own
  // As page with a policy of its own, then hands the page's memory back
  // for the next one (a large page's fresh memory costs more than its text).
  std::string page_returning(std::string html, std::string_view csp);
  void json(std::string body, std::string_view content_type = kJson);
  void bytes(std::string body, std::string_view content_type);
  void refuse(std::uint16_t status, const std::string& message);
  // For a GET that acts (opens, dials, notifies, writes): true when the
  // request may; otherwise it has been refused and nothing may happen.
  bool may_act();
};

using RouteFn = std::function<void(Ctx&)>;

// Where the gateway tells of a route that failed; empty: standard error,
// as "tovu-contact: gateway: " + the line.
using LogLine = std::function<void(const std::string&)>;

class Routes {
 public:
  // Names who registers the routes that follow (a module's name), so a
  // conflict can name both owners; "gateway" until set.
  void owner(std::string name);
  // A path may be registered once per method. A second registration is
  // kept as a conflict (see conflicts()); the later route is what find
  // returns, so a test may wrap a route it registered.
  void get(const std::string& path, RouteFn fn);
  void post(const std::string& path, RouteFn fn);
  // A GET that always acts: it runs only when Ctx::may_act() allows.
  void get_action(const std::string& path, RouteFn fn);
  const RouteFn* find(std::string_view method, const std::string& path) const;
  std::size_t size() const { return get_.size() + post_.size(); }
  // The first method and path registered twice, as "GET /x is registered
  // twice, by mail and by calls"; ok when every one has a single owner.
  core::Status conflicts() const;

 private:
  void add(std::string_view method, std::unordered_map<std::string, RouteFn>& table, const std::string& path,
           RouteFn fn);
  std::unordered_map<std::string, RouteFn> get_, post_;
  std::unordered_map<std::string, std::string> owners_;  // "GET /x" -> its first owner
  std::string owner_ = "gateway";
  std::optional<std::string> conflict_;
};

// Answers the request exactly once. The prologue refuses a second Host or
// Origin header (400), a Host that is not the gateway on `port` (400), a
// POST whose Origin is another site (403) and a request without the
// launch token or cookie (401). A route that throws is logged with its
// method and path (never the query, which may carry the launch token) and
// the exception goes on to the caller; the request, dropped unanswered,
// gets the server's empty 500.
void handle_request(http::Request req, const std::shared_ptr<shell::App>& app, const Routes& routes,
                    std::uint16_t port, const LogLine& log = {});

// Whether a request comes from the gateway's own pages or the window: its
// Sec-Fetch-Site is "same-origin" or "none"; without Fetch Metadata, its
// Origin, else its Referer, names this gateway on `port`. Another local
// port is same-site, so the SameSite cookie alone does not show this.
bool from_own_pages(const http::Request& req, std::uint16_t port);

// The refusal of a GET that would act for another origin's page.
inline constexpr std::string_view kForeignActText = "this gateway acts only for its own pages";

// Whether the Cookie headers carry "tovu_token=" + token as one item.
bool cookie_admits(const http::Request& req, const std::string& token);

struct Running {
  std::uint16_t port = 0;
  std::string ip;
  std::shared_ptr<const std::atomic<std::size_t>> in_flight;
  std::shared_ptr<http::Server> server;
  // Stops accepting and joins every connection's thread by the deadline.
  void stop(core::net::Deadline d) const;
};

// Serves the routes on the server's accept loop; a route that throws is
// told to `log` and the gateway goes on. Fails only when its threads
// cannot be started.
core::Result<Running> start(std::unique_ptr<http::Server> server, std::shared_ptr<shell::App> app,
                            std::shared_ptr<const Routes> routes, LogLine log = {});

}  // namespace gateway
