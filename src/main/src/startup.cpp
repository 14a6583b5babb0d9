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
#include "gateway/call_routes.h"
#include "shell/desktop.h"
#include "shell/settings.h"
#include "tovu_app/datadir.h"
#include "tovu_app/lifecycle.h"
#include "tovu_app/periodic.h"
#include "base/ascii.h"

namespace tovu_app {
namespace {

// Starts fn on a detached thread; false when the system refuses.
template <class Fn>
bool spawn(Fn&& fn) {
  try {
    std::thread(std::forward<Fn>(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

Environment Environment::from_process() {
  Environment e;
  e.xdg_data_home = std::getenv("XDG_DATA_HOME");
  e.home = std::getenv("HOME");
  e.auto_sync = std::getenv("TC_AUTO_SYNC") != nullptr;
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

Started start(const std::vector<std::string>& argv, const Environment& env, const Subsystems& subs,
              std::ostream& out, std::ostream& err) {
  Started s;
  auto line = [&](const std::string& text) {
    err << "tovu-contact: " << text << "\n";
    err.flush();
  };
  // The common end of the early steps; a store held by another copy is the
  // single-instance rule, not a failure.
  auto startup_failure = [&](const std::string& text) {
    line(text);
    if (text.find("held by process") != std::string::npos) {
      shell::notify_already_open();
      s.exit_code = 0;
    } else {
      s.exit_code = 1;
    }
    return std::move(s);
  };
  auto no_thread = [&](const std::string& what) {
    line("could not start the " + what + " thread");
    s.exit_code = 101;
    return std::move(s);
  };

  // 1. Options.
  Parsed parsed = parse_args(argv, default_data_dir(env.xdg_data_home, env.home));
  if (parsed.kind == Parsed::Kind::help) {
    out << usage_text();
    out.flush();
    s.exit_code = 0;
    return s;
  }
  if (parsed.kind == Parsed::Kind::unknown) {
    line("unknown argument " + parsed.unknown_arg);
    s.exit_code = 2;
    return s;
  }
  Args& args = parsed.args;
  s.args = args;
  const std::string& dir = args.store;

  // 2-4. Data directory, identity, at-rest key.
  if (dir.empty()) {
    return startup_failure("no data directory: HOME is empty and XDG_DATA_HOME is not set; name one with --store DIR");
  }
  if (auto st = create_data_dir(dir); !st.ok()) return startup_failure(st.error());
  std::string key_path = args.key ? *args.key : shell::join_path(dir, "id.key");
  auto identity = read_or_create_identity(key_path);
  if (!identity.ok()) return startup_failure(identity.error());
  atrest::Key key = atrest::key_from_identity(*identity);

  // 5-6. Store, sealed once.
  auto opened = tovustore::durable::DurableStore::open(shell::join_path(dir, "store.img"));
  if (!opened.ok()) return startup_failure("opening store: " + opened.error().display());
  atrest::AtRest store(std::move(opened.value()), key);
  auto sealed = store.migrate(dir);
  if (!sealed.ok()) return startup_failure("sealing the store: " + sealed.error());
  if (sealed->deferred) {
    // The old records stay readable as they are; locking the user out of
    // them over a backup would be worse than sealing them at a later start.
    line("the store is not sealed at rest this run (" + *sealed->deferred + "); make room for " +
         shell::join_path(dir, "store.img.bak-atrest") + " and the next start seals it");
  }
  if (sealed->sealed >= 1) {
    line("sealed " + std::to_string(sealed->sealed) + " record(s) at rest (store.img.bak-atrest kept)");
    // The sealed copies sit in the log; fold them in now, or the image
    // would keep the old plain bodies until the log grows past its limit.
    if (auto st = store.checkpoint(); !st.ok()) {
      line("the store image keeps plain bodies until the next checkpoint: " + st.error().display());
    }
  }

  // 7. Form target.
  std::optional<tovucoords::Czyx> form_target;
  if (args.form_target) {
    auto c = core::parse_coord(*args.form_target);
    if (!c.ok()) return startup_failure("--form-target: " + c.error());
    form_target = *c;
  }

  // 8. Relay address.
  std::optional<std::string> reach = args.reach ? args.reach : shell::read_settings_reach(dir);
  std::vector<std::string> relays = shell::split_relays(reach);

  // 9. The side files of messaging and the like are their modules' own.

  // 11. Launch token.
  auto token = launch_token(args.bridge_token_file);
  if (!token.ok()) return startup_failure(token.error());

  // 12. The shared record.
  shell::AppParts parts{.store = std::move(store),
                        .signing_key = *identity,
                        .handle = args.handle,
                        .token = *token,
                        .data_dir = dir,
                        .reach = reach,
                        .relays = relays,
                        .agent_cmd = args.agent_cmd,
                        .sidecar_key = key,
                        .form_target = form_target,
                        .page_class = args.page_class,
                        .desktop = subs.desktop,
                        .modules = {}};
  for (const shell::Module& m : subs.modules) {
    if (m.add_state) m.add_state(parts.modules, args);
  }
  auto app = std::make_shared<shell::App>(std::move(parts));
  s.app = app;
  s.pubkey_hex = core::crypto::hex_encode(identity->public_key);

  // 13. Engine path.
  if (args.mail_engine) {
    if (auto st = record_engine_path(dir, *args.mail_engine); !st.ok()) {
      line("could not record the mail engine: " + st.error());
    }
  }

  // 14. A very large log is folded at once.
  struct stat wal {};
  if (::stat(shell::join_path(dir, "store.wal").c_str(), &wal) == 0 &&
      static_cast<std::uint64_t>(wal.st_size) > kStartupCheckpointThreshold) {
    auto g = app->store.lock();
    auto st = g->checkpoint();
    if (st.ok()) {
      line("checkpointed a large store at startup");
    } else {
      line("startup checkpoint failed: " + st.error().display());
    }
  }

  // 15. Background threads.
  if (args.poll && *args.poll >= 10) {
    if (subs.account_watch) {
      std::uint64_t poll = *args.poll;
      if (!spawn([f = subs.account_watch, app, poll] { f(app, poll); })) return no_thread("account-watch");
    } else {
      line("--poll: account watching is not built into this program yet");
    }
  }
  auto checkpoints = start_checkpoint_thread(app);
  if (!checkpoints.ok()) return no_thread("checkpoint");
  s.periodic.push_back(std::move(checkpoints.value()));
  if (args.stats_poll && *args.stats_poll >= 5) {
    auto stats = start_stats_thread(app, std::chrono::seconds(*args.stats_poll));
    if (!stats.ok()) return no_thread("statistics");
    s.periodic.push_back(std::move(stats.value()));
  }

  // 16. Gateway.
  std::string listen = "127.0.0.1:" + std::to_string(args.port);
  auto server = gateway::http::Server::listen(listen);
  if (!server.ok()) {
    line("gateway: binding " + listen + ": " + server.error());
    s.exit_code = 1;
    return s;
  }
  if ((*server)->ip().empty()) {
    line("gateway: gateway has no IP address");
    s.exit_code = 1;
    return s;
  }
  auto routes = std::make_shared<gateway::Routes>();
  gateway::add_call_routes(*routes);
  for (const auto& add : subs.routes) add(*routes);
  for (const shell::Module& m : subs.modules) {
    if (m.register_routes) m.register_routes(*routes);
  }
  auto running = gateway::start(std::move(server.value()), app, routes);
  if (!running.ok()) return no_thread("gateway accept");
  s.port = running->port;
  s.gateway = *running;

  // 16b. Subsystem modules and the threads they own.
  shell::ModuleContext mctx{app, s.args, line};
  for (const shell::Module& m : subs.modules) {
    if (m.start) {
      if (auto st = m.start(mctx); !st.ok()) {
        line("could not start the " + m.name + " module: " + st.error());
        stop_modules(s, core::net::Deadline::after(std::chrono::seconds(5)));
        s.exit_code = 1;
        return s;
      }
    }
    s.started.push_back(m);
  }

  // 17. Opening mail sync.
  if ((!args.headless || env.auto_sync) && subs.auto_sync_on_open) {
    if (!spawn([f = subs.auto_sync_on_open, app] { f(app); })) return no_thread("mail sync");
  }

  // 18. Allowed client keys, every one checked.
  std::vector<Key32> allowed;
  for (const std::string& v : args.allow) {
    auto k = parse_pubkey_hex(v);
    if (!k.ok()) {
      line("--allow " + v + ": " + k.error());
      s.exit_code = 2;
      return s;
    }
    allowed.push_back(*k);
  }

  // 19. Direct listener.
  if (args.ttp) {
    if (subs.serve_direct) {
      // A listener that cannot bind is logged and start-up goes on, as
      // it always has: the gateway and the relay paths still serve.
      auto stop = subs.serve_direct(*args.ttp, allowed, app);
      if (stop.ok()) {
        s.stop_direct = std::move(stop.value());
      } else {
        line("transport: " + stop.error());
      }
    } else {
      line("--ttp: the direct peer listener is not built into this program yet");
    }
  }

  // 20. Relay role.
  if (args.relay) {
    if (subs.prepare_relay) {
      RelayPlan plan{*args.relay, args.relay_store, std::nullopt};
      if (args.relay_store) plan.rendezvous = shell::join_path(*args.relay_store, "rendezvous.json");
      auto serve = subs.prepare_relay(plan);
      if (!serve.ok()) {
        // The relay was asked for and cannot keep its mailbox: that is a
        // failed start, not a clean exit.
        line("relay: no mailbox: " + serve.error());
        s.exit_code = 1;
        return s;
      }
      if (args.relay_store) {
        line("relay mailbox at " + *args.relay_store + " (7 days by default, 30 days at most)");
      }
      try {
        s.relay = std::jthread([loop = std::move(serve.value())](std::stop_token stop) {
          auto st = loop(stop);
          if (!st.ok()) std::cerr << "tovu-contact: relay: " << st.error() << "\n" << std::flush;
        });
      } catch (const std::system_error&) {
        return no_thread("relay");
      }
    } else {
      line("--relay: the relay role is not built into this program yet");
    }
  }

  // 21. Relay client.
  if (app->reach) {
    if (subs.relay_listen) {
      if (!spawn([f = subs.relay_listen, r = *app->reach, relays = app->relays, k = *identity, h = app->handle,
                  allowed, app] { f(r, relays, k, h, allowed, app); })) {
        return no_thread("relay client");
      }
    } else {
      line("relay client: not built into this program yet (reach " + *app->reach + ")");
    }
  }

  // 22. The address. The launch token is a secret: only a headless run,
  // whose user must paste it into a browser, prints it.
  s.headless = args.headless || args.relay.has_value();
  s.url = window_url(s.port, args.start, app->token);
  line("window url " + (s.headless ? s.url : public_url(s.port, args.start)));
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
