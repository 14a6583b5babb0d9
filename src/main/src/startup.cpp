#include "tovu_app/startup.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <iostream>
#include <system_error>
#include <thread>

#include "core/crypto/bytes.h"
#include "core/util.h"
#include "gateway/desktop_routes.h"
#include "shell/desktop.h"
#include "shell/settings.h"
#include "tovu_app/datadir.h"
#include "tovu_app/lifecycle.h"
#include "tovu_app/periodic.h"
#include "tovu_app/relay_role.h"
#include "base/ascii.h"

namespace tovu_app {

Environment Environment::from_process() {
  Environment e;
  e.xdg_data_home = std::getenv("XDG_DATA_HOME");
  e.home = std::getenv("HOME");
  return e;
}

std::string window_url(std::uint16_t port, const std::string& start_path, const std::string& token) {
  const char* sep = start_path.find('?') == std::string::npos ? "?" : "&";
  return "http://127.0.0.1:" + std::to_string(port) + start_path + sep + "t=" + token;
}

std::string public_url(std::uint16_t port, const std::string& start_path) {
  return "http://127.0.0.1:" + std::to_string(port) + start_path;
}

Subsystems built_in_subsystems() {
  Subsystems s;
  s.desktop.notify = shell::notify;
  // The icon badge needs the window; without one it has nothing to draw on.
  return s;
}

namespace {

// What the start-up steps share. Each step returns false when start-up
// ends there; the exit status is then set in `s`.
struct Boot {
  Boot(Started& started, const Environment& e, const Subsystems& sub, std::ostream& o, std::ostream& er)
      : s(started), env(e), subs(sub), out(o), err(er) {}
  Started& s;
  const Environment& env;
  const Subsystems& subs;
  std::ostream& out;
  std::ostream& err;
  Args args;
  std::optional<core::crypto::Ed25519Key> identity;
  std::string key_path;
  bool key_is_new = false;  // made this run, written once the store took it
  atrest::Key key{};
  std::optional<atrest::AtRest> store;
  std::optional<tovucoords::Czyx> form_target;
  std::optional<std::string> reach;
  std::vector<std::string> relays;
  std::string token;
  std::vector<Key32> allowed;

  void line(const std::string& text) const {
    err << "tovu-contact: " << text << "\n";
    err.flush();
  }
  bool exit_with(int code, const std::string& text) {
    line(text);
    s.exit_code = code;
    return false;
  }
  // The common end of the early steps; a store held by another copy (busy)
  // is the single-instance rule, not a failure.
  bool startup_failure(const core::Error& e) {
    line(e.text);
    if (e.kind == core::ErrorKind::busy) {
      shell::notify_already_open();
      s.exit_code = 0;
    } else {
      s.exit_code = 1;
    }
    return false;
  }
  bool no_thread(const std::string& what) { return exit_with(101, "could not start the " + what + " thread"); }
  // What every module's start gets. The log outlives start-up (a module
  // may keep it); err is the program's own stream.
  shell::ModuleContext module_context() const {
    return shell::ModuleContext{s.app, s.args, [&e = err](const std::string& text) {
                                  e << "tovu-contact: " << text << "\n";
                                  e.flush();
                                }};
  }
  const std::string& dir() const { return args.store; }
};

bool read_options(Boot& b, const std::vector<std::string>& argv) {
  Parsed parsed = parse_args(argv, default_data_dir(b.env.xdg_data_home, b.env.home));
  if (parsed.kind == Parsed::Kind::help) {
    b.out << usage_text();
    b.out.flush();
    b.s.exit_code = 0;
    return false;
  }
  if (parsed.kind == Parsed::Kind::unknown) return b.exit_with(2, "unknown argument " + parsed.unknown_arg);
  b.args = parsed.args;
  b.s.args = b.args;
  return true;
}

// The data directory, the identity key and the at-rest key from it.
bool open_identity(Boot& b) {
  if (b.dir().empty()) {
    return b.startup_failure(
        core::fail("no data directory: HOME is empty and XDG_DATA_HOME is not set; name one with --store DIR"));
  }
  auto made = create_data_dir(b.dir());
  if (!made.ok()) return b.startup_failure(made.failure());
  if (!made->empty()) b.line(*made);
  b.key_path = b.args.key ? *b.args.key : shell::join_path(b.dir(), "id.key");
  if (auto st = check_data_files(b.dir(), b.key_path, b.args.bridge_token_file); !st.ok())
    return b.startup_failure(st.failure());
  auto identity = read_identity(b.key_path);
  if (!identity.ok()) return b.startup_failure(identity.failure());
  if (identity->has_value()) {
    b.identity = **identity;
  } else {
    auto fresh = fresh_identity(b.key_path);
    if (!fresh.ok()) return b.startup_failure(fresh.failure());
    b.identity = *fresh;
    b.key_is_new = true;
  }
  b.key = atrest::key_from_identity(*b.identity);
  return true;
}

// The store, its old plain records sealed once. A key that opens none of
// its sealed records (another identity's, or a fresh one because id.key
// is gone) is refused before the store changes, so mail sealed under the
// old key is never mixed with records sealed under a new one.
bool open_store(Boot& b) {
  auto opened = atrest::AtRest::open(shell::join_path(b.dir(), "store.img"), b.key);
  if (!opened.ok()) {
    if (atrest::is_key_refusal(opened.failure()))
      return b.startup_failure(core::fail(core::ErrorKind::denied, opened.failure().text));
    return b.startup_failure(opened.context("opening store"));
  }
  if (b.key_is_new) {
    if (auto st = write_identity(b.key_path, *b.identity); !st.ok()) return b.startup_failure(st.failure());
  }
  b.store.emplace(std::move(opened.value()));
  auto sealed = b.store->migrate(b.dir());
  if (!sealed.ok()) return b.startup_failure(sealed.context("sealing the store"));
  if (sealed->deferred) {
    // The old records stay readable as they are; locking the user out of
    // them over a backup would be worse than sealing them at a later start.
    b.line("the store is not sealed at rest this run (" + *sealed->deferred + "); make room for " +
           shell::join_path(b.dir(), "store.img.bak-atrest") + " and the next start seals it");
  }
  if (sealed->sealed >= 1) {
    b.line("sealed " + std::to_string(sealed->sealed) + " record(s) at rest (store.img.bak-atrest kept)");
    // The sealed copies sit in the log; fold them in now, or the image
    // would keep the old plain bodies until the log grows past its limit.
    if (auto st = b.store->checkpoint(); !st.ok()) {
      b.line("the store image keeps plain bodies until the next checkpoint: " + st.error().display());
    }
  }
  return true;
}

// The form target, the relay address and the launch token. The side files
// of messaging and the like are their modules' own.
bool read_settings(Boot& b) {
  if (b.args.form_target) {
    auto c = core::parse_coord(*b.args.form_target);
    if (!c.ok()) return b.startup_failure(c.context("--form-target"));
    b.form_target = *c;
  }
  b.reach = b.args.reach ? b.args.reach : shell::read_settings_reach(b.dir());
  b.relays = shell::split_relays(b.reach);
  auto token = launch_token(b.args.bridge_token_file);
  if (!token.ok()) return b.startup_failure(token.failure());
  b.token = *token;
  return true;
}

// The shared record, with every module's state in it.
void make_app(Boot& b) {
  shell::AppParts parts{.store = std::move(*b.store),
                        .signing_key = *b.identity,
                        .handle = b.args.handle,
                        .token = b.token,
                        .data_dir = b.dir(),
                        .reach = b.reach,
                        .relays = b.relays,
                        .agent_cmd = b.args.agent_cmd,
                        .sidecar_key = b.key,
                        .form_target = b.form_target,
                        .page_class = b.args.page_class,
                        .desktop = b.subs.desktop,
                        .modules = {}};
  b.store.reset();
  for (const shell::Module& m : b.subs.modules) {
    if (m.add_state) m.add_state(parts.modules, b.args);
  }
  b.s.app = std::make_shared<shell::App>(std::move(parts));
  b.s.pubkey_hex = core::crypto::hex_encode(b.identity->public_key);
}

// The engine path, and a very large log folded at once.
void tidy_data_dir(Boot& b) {
  if (b.args.mail_engine) {
    if (auto st = record_engine_path(b.dir(), *b.args.mail_engine); !st.ok()) {
      b.line("could not record the mail engine: " + st.error());
    }
  }
  struct stat wal {};
  if (::stat(shell::join_path(b.dir(), "store.wal").c_str(), &wal) == 0 &&
      static_cast<std::uint64_t>(wal.st_size) > kStartupCheckpointThreshold) {
    auto g = b.s.app->store.lock();
    auto st = g->checkpoint();
    if (st.ok()) {
      b.line("checkpointed a large store at startup");
    } else {
      b.line("startup checkpoint failed: " + st.error().display());
    }
  }
}

bool start_store_threads(Boot& b) {
  const auto& app = b.s.app;
  auto checkpoints = start_checkpoint_thread(app);
  if (!checkpoints.ok()) return b.no_thread("checkpoint");
  b.s.periodic.push_back(std::move(checkpoints.value()));
  if (b.args.stats_poll && *b.args.stats_poll >= 5) {
    auto stats = start_stats_thread(app, std::chrono::seconds(*b.args.stats_poll));
    if (!stats.ok()) return b.no_thread("statistics");
    b.s.periodic.push_back(std::move(stats.value()));
  }
  return true;
}

// One module's start. A failure stops the modules started before it and
// ends start-up with the module's own words, or "could not start the
// {name} module: {error}" and status 1.
bool start_module(Boot& b, const shell::Module& m, const shell::ModuleContext& ctx) {
  if (m.start) {
    if (auto st = m.start(ctx); !st.ok()) {
      shell::StartFailure told = m.start_failure
                                     ? m.start_failure(st.failure())
                                     : shell::StartFailure{"could not start the " + m.name + " module: " + st.error(), 1};
      b.line(told.line);
      stop_modules(b.s, core::net::Deadline::after(std::chrono::seconds(5)));
      b.s.exit_code = told.status;
      return false;
    }
  }
  b.s.started.push_back(m);
  return true;
}

// The gateway with every route, then the modules and the threads they own.
bool start_gateway_and_modules(Boot& b) {
  std::string listen = "127.0.0.1:" + std::to_string(b.args.port);
  auto server = gateway::http::Server::listen(listen);
  if (!server.ok()) return b.exit_with(1, "gateway: binding " + listen + ": " + server.error());
  if ((*server)->ip().empty()) return b.exit_with(1, "gateway: gateway has no IP address");
  auto routes = std::make_shared<gateway::Routes>();
  routes->owner("desktop");
  gateway::add_desktop_routes(*routes);
  routes->owner("the program");
  for (const auto& add : b.subs.routes) add(*routes);
  for (const shell::Module& m : b.subs.modules) {
    routes->owner(m.name);
    if (m.register_routes) m.register_routes(*routes);
  }
  // Which of two owners of a route would answer is no choice to leave to
  // the order of the wiring.
  if (auto st = routes->conflicts(); !st.ok()) return b.exit_with(1, "gateway: " + st.error());
  auto running = gateway::start(std::move(server.value()), b.s.app, routes);
  if (!running.ok()) return b.no_thread("gateway accept");
  b.s.port = running->port;
  b.s.gateway = *running;

  const shell::ModuleContext mctx = b.module_context();
  for (const shell::Module& m : b.subs.modules) {
    if (!start_module(b, m, mctx)) return false;
  }
  return true;
}

// The allowed client keys, every one checked, and the direct listener.
bool start_direct_listener(Boot& b) {
  for (const std::string& v : b.args.allow) {
    auto k = core::crypto::parse_pubkey_hex(v);
    if (!k.ok()) return b.exit_with(2, "--allow " + v + ": " + k.error());
    b.allowed.push_back(*k);
  }
  if (!b.args.ttp) return true;
  if (!b.subs.serve_direct) {
    b.line("--ttp: the direct peer listener is not built into this program yet");
    return true;
  }
  // A listener that cannot bind is logged and start-up goes on, as it
  // always has: the gateway and the relay paths still serve.
  auto stop = b.subs.serve_direct(*b.args.ttp, b.allowed, b.s.app);
  if (stop.ok()) {
    b.s.stop_direct = std::move(stop.value());
  } else {
    b.line("transport: " + stop.error());
  }
  return true;
}

// The relay role, a module of its own, started after the other modules
// and the direct listener (so a bad --allow ends start-up before the
// relay makes its mailbox) and stopped first.
bool start_relay_role(Boot& b) {
  if (!b.args.relay) return true;
  if (!b.subs.prepare_relay) {
    b.line("--relay: the relay role is not built into this program yet");
    return true;
  }
  return start_module(b, relay_role_module(b.subs.prepare_relay), b.module_context());
}


// The address. The launch token is a secret and standard error is what
// logs keep: the line never carries it. A headless run prints the URL with
// the token on standard output, for its user to paste into a browser.
void announce(Boot& b) {
  b.s.headless = b.args.headless || b.args.relay.has_value();
  b.s.url = window_url(b.s.port, b.args.start, b.s.app->token);
  // Headless there is no window: the line says where to look instead.
  if (b.s.headless)
    b.line("headless gateway at " + public_url(b.s.port, b.args.start) +
           " \xE2\x80\x94 open the address printed on standard output, which carries the launch token");
  else
    b.line("window url " + public_url(b.s.port, b.args.start));
}

}  // namespace

Started start(const std::vector<std::string>& argv, const Environment& env, const Subsystems& subs,
              std::ostream& out, std::ostream& err) {
  Started s;
  Boot b{s, env, subs, out, err};
  if (!read_options(b, argv) || !open_identity(b) || !open_store(b) || !read_settings(b)) return s;
  make_app(b);
  tidy_data_dir(b);
  // The relay client is a module (relay_client): its registration and
  // circuit threads start and stop with the other modules.
  if (!start_store_threads(b) || !start_gateway_and_modules(b) || !start_direct_listener(b) ||
      !start_relay_role(b)) {
    return s;
  }
  announce(b);
  return s;
}

void stop_modules(Started& s, core::net::Deadline d) {
  while (!s.started.empty()) {
    shell::Module m = std::move(s.started.back());
    s.started.pop_back();
    if (m.stop) m.stop(d);
  }
}

int run(const std::vector<std::string>& argv, const Environment& env, const Subsystems& subs) {
  keep_error_lines_whole();
  // Before any thread starts, so every thread inherits the blocked signals.
  std::mutex m;
  std::condition_variable cv;
  bool stop_asked = false;
  auto signals = Signals::start([&](int) {
    {
      std::lock_guard<std::mutex> g(m);
      stop_asked = true;
    }
    cv.notify_all();
    if (subs.close_window) subs.close_window();
  });
  if (!signals.ok()) {
    std::cerr << "tovu-contact: " << signals.error() << "\n" << std::flush;
    return 101;
  }
  Started s = start(argv, env, subs, std::cout, std::cerr);
  if (s.exit_code) {
    shut_down(s, core::net::Deadline::after(std::chrono::seconds(5)));
    return *s.exit_code;
  }
  int status = 0;
  if (s.headless) {
    std::cout << "TOVU Zedazur gateway (headless): " << s.url << "\n"
              << "store: " << s.args.store << "\n"
              << "pubkey: " << s.pubkey_hex << "\n"
              << std::flush;
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return stop_asked; });
  } else if (!subs.run_window) {
    std::cerr << "tovu-contact: window: the window shell is not built into this program yet; start it with "
                 "--headless\n";
    status = 101;
  } else {
    status = subs.run_window(s.url, s.app);
  }
  shut_down(s, core::net::Deadline::after(std::chrono::seconds(5)));
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace tovu_app
