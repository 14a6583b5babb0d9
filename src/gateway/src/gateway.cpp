#include "gateway/gateway.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "gateway/url.h"

namespace gateway {
namespace {

// Gives the in-flight slot back however the worker ends.
struct SlotGuard {
  std::shared_ptr<std::atomic<std::size_t>> n;
  ~SlotGuard() { n->fetch_sub(1); }
};

struct Job {
  http::Request req;
  std::shared_ptr<shell::App> app;
  std::shared_ptr<const Routes> routes;
  std::shared_ptr<std::atomic<std::size_t>> in_flight;
};

void run_job(Job job) {
  SlotGuard slot{std::move(job.in_flight)};
  try {
    handle_request(std::move(job.req), job.app, *job.routes);
  } catch (...) {
    // The route failed unexpectedly: its request has been dropped and
    // answered with an empty 500 by the server; the gateway goes on.
  }
}

// Each admitted request runs on a worker thread of its own. A worker that
// is done waits for the next request instead of ending, so a busy gateway
// does not pay for a new thread per request; there are never more workers
// than requests ever held in flight at once.
class Workers {
 public:
  // False when no thread could take the job (it is then dropped: the
  // server answers it with an empty 500).
  bool submit(Job job) {
    std::unique_lock<std::mutex> lk(m_);
    jobs_.push_back(std::move(job));
    if (jobs_.size() <= idle_) {
      cv_.notify_one();
      return true;
    }
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      Job dropped = std::move(jobs_.back());
      jobs_.pop_back();
      lk.unlock();
      dropped.in_flight->fetch_sub(1);
      return false;
    }
    return true;
  }

 private:
  void loop() {
    while (true) {
      std::unique_lock<std::mutex> lk(m_);
      ++idle_;
      cv_.wait(lk, [&] { return !jobs_.empty(); });
      --idle_;
      Job job = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      run_job(std::move(job));
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  std::size_t idle_ = 0;
};

void accept_loop(std::unique_ptr<http::Server> server, std::shared_ptr<shell::App> app,
                 std::shared_ptr<const Routes> routes, std::shared_ptr<std::atomic<std::size_t>> in_flight) {
  // Lives as long as the process: its threads hold it.
  auto* workers = new Workers();
  while (auto req = server->next()) {
    std::size_t before = in_flight->fetch_add(1);
    if (before < kMaxInFlight) {
      (void)workers->submit(Job{std::move(*req), app, routes, in_flight});
      continue;
    }
    in_flight->fetch_sub(1);
    respond_busy(*req);
  }
}

}  // namespace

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
void Ctx::json(std::string body, std::string_view content_type) {
  respond_raw(req, content_type, std::move(body), set_cookie, app.token);
}
void Ctx::bytes(std::string body, std::string_view content_type) {
  respond_raw(req, content_type, std::move(body), set_cookie, app.token);
}
void Ctx::refuse(std::uint16_t status, const std::string& message) { respond_err(req, status, message); }

void Routes::get(const std::string& path, RouteFn fn) { get_[path] = std::move(fn); }
void Routes::post(const std::string& path, RouteFn fn) { post_[path] = std::move(fn); }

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
      std::string_view piece = trim_unicode(v.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
      // Every piece is compared, so the time taken does not tell where
      // the token item sits or how much of it matched.
      if (equal_ct(piece, want)) found = true;
      if (semi == std::string_view::npos) break;
      pos = semi + 1;
    }
  }
  return found;
}

void handle_request(http::Request req, const std::shared_ptr<shell::App>& app, const Routes& routes) {
  auto target = parse_target(req.target());
  if (!target.ok()) {
    respond_err(req, 400, "bad request target");
    return;
  }
  Ctx ctx{req, *app, app, std::move(target->path), form_map(target->query), {}, false};
  if (auto it = ctx.query.find("t"); it != ctx.query.end()) ctx.t = it->second;

  bool t_ok = equal_ct(ctx.t, app->token);
  if (!cookie_admits(req, app->token) && !t_ok) {
    respond_err(req, 401, "this gateway needs the app's launch token");
    return;
  }
  ctx.set_cookie = t_ok;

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
  (*route)(ctx);
}

core::Result<Running> start(std::unique_ptr<http::Server> server, std::shared_ptr<shell::App> app,
                            std::shared_ptr<const Routes> routes) {
  Running r;
  r.port = server->port();
  r.ip = server->ip();
  auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
  r.in_flight = in_flight;
  try {
    std::thread(accept_loop, std::move(server), std::move(app), std::move(routes), std::move(in_flight)).detach();
  } catch (const std::system_error& e) {
    return core::fail(std::string("starting the accept thread: ") + e.what());
  }
  return r;
}

}  // namespace gateway
