/*
 * Runs the relay's listening side: it loads the tables, opens the port, and gives each accepted
 * connection a websocket upgrade and then relay_handle. The tables are shared by the accept
 * callback and the sweeper thread, which each hold their own reference. Both ways of serving end
 * in one function that starts the server, waits for the stop token and shuts down, the acceptor
 * before the sweeper.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "core/net/socket.h"
#include "mailbox/envelope.h"
#include "relay_server/files.h"
#include "relay_server/relay.h"

namespace transport {
namespace {

void stderr_line(const std::string& line) {
  // The newline is joined on first so that the whole line goes out in one fwrite; stdio locks the
  // stream for each call, so lines from several threads do not mix.
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The peer's IP address in its usual text form; 0.0.0.0 when unknown.
std::string peer_ip(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  char buf[INET6_ADDRSTRLEN] = "0.0.0.0";
  // Peers whose address cannot be read all carry the same text, and so share one rate bucket.
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return buf;
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Each connection holds one descriptor; the soft limit is raised as far as
// the hard one allows and the cap kept below it, so an accept never fails
// for want of descriptors while mailbox and store files still open.
std::size_t connection_cap(std::size_t wanted) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return wanted;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit up = rl;
    up.rlim_cur = rl.rlim_max;
    // The raised value counts only if the system took it; otherwise the cap is worked out from the
    // old soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) rl = up;
  }
  constexpr rlim_t kReserve = 256;
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur <= kReserve * 2) return wanted;
  // With 1024 descriptors and 5000 connections wanted the cap is 768, which leaves 256 for files.
  return std::min<std::size_t>(wanted, static_cast<std::size_t>(rl.rlim_cur - kReserve));
}

void serve_conn(core::net::Conn& c, RelayServerTables& t) {
  // Until relay_handle clears this mark on the first frame, the acceptor may evict the connection
  // to make room.
  c.set_idle(true);
  // One deadline covers both the upgrade and the first frame, so a slow upgrade leaves less time
  // for the request.
  auto first = core::net::Deadline::after(t.limits.first_frame);
  auto ws = ws_accept(c.fd(), first);
  if (!ws) {
    t.log("tovu-contact: relay upgrade: " + ws.error());
    return;
  }
  ws->writer.timeouts.each = t.limits.write;
  ws->reader.timeouts.overall = first;
  auto r = relay_handle(*ws, peer_ip(c.fd()), t, c.stop_token(), &c);
  // An empty error marks a deposit cut short by the relay stopping, which is not worth a log line.
  if (!r && !r.error().empty()) t.log("tovu-contact: relay: " + r.error());
}

}  // namespace

std::string relay_listening_line(const std::string& listen, bool with_mailbox) {
  return "tovu-contact: relay listening on " + listen + " (ws upgrade; blind: it pairs circuits, it cannot read them" +
         (with_mailbox ? "; it keeps sealed mail for an offline peer" : "") + ")";
}

core::Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayServerConfig cfg) {
  auto fd = core::net::listen_tcp(cfg.listen);
  if (!fd) return fd.context("relay on " + cfg.listen);
  std::unique_ptr<RelayServer> s(new RelayServer());
  if (cfg.loaded) {
    s->tables_ = cfg.loaded;
  } else {
    auto t = load_relay_server_tables(cfg.store_path, cfg.log);
    if (!t) return t.take_error();
    s->tables_ = std::move(*t);
  }
  RelayServerTables& t = *s->tables_;
  // Limits, log and mailbox are set before the sweeper and the acceptor start, because their
  // threads read these fields without a lock.
  t.limits = cfg.limits;
  if (cfg.log) t.log = cfg.log;
  t.mailbox = cfg.mailbox;
  if (t.mailbox) {
    s->sweeper_ = std::jthread([tables = s->tables_](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      for (;;) {
        std::unique_lock<std::mutex> g(m);
        // The predicate is constant, so the wait ends only when the period has passed or a stop is
        // requested. The first sweep therefore comes one full period after the start.
        cv.wait_for(g, st, tables->limits.sweep_period, [] { return false; });
        if (st.stop_requested()) return;
        auto [count, bytes, jump] = tables->mailbox->sweep();
        // The sign gives the direction and the text the size: a jump of -30 is logged as "back by
        // 30 s".
        if (jump)
          tables->log("tovu-contact: relay: the wall clock moved " + std::string(*jump > 0 ? "ahead" : "back") +
                      " by " + std::to_string(*jump > 0 ? *jump : -*jump) +
                      " s against the relay's own clock; envelopes expire by the relay's own clock");
        if (count > 0)
          tables->log("tovu-contact: relay: swept " + std::to_string(count) + " expired envelope(s), " +
                      std::to_string(bytes) + " bytes");
        auto [held, files] = tables->mailbox->stats();
        tables->log("tovu-contact: relay: mailbox holds " + std::to_string(files) + " envelope(s), " +
                    std::to_string(held) + " bytes");
      }
    });
  }
  t.log(relay_listening_line(cfg.listen, t.mailbox != nullptr));
  core::net::AcceptOptions opts;
  opts.max_connections = connection_cap(t.limits.max_connections);
  // A flood of connections that never send a request must not lock out
  // real clients: those still waiting for their first frame are evicted.
  opts.evict_idle = true;
  // The callback holds the tables and not the server, so a connection that outlasts a timed stop
  // still has valid tables.
  auto acc = core::net::Acceptor::start(std::move(*fd), opts,
                                        [tables = s->tables_](core::net::Conn& c) { serve_conn(c, *tables); });
  // Returning here destroys the half-built server, whose stop() copes with a missing acceptor and
  // still ends the sweeper.
  if (!acc) return acc.context("relay on " + cfg.listen);
  s->acceptor_ = std::move(*acc);
  return s;
}

RelayServer::~RelayServer() { stop(core::net::Deadline::after(std::chrono::seconds(5))); }

std::uint16_t RelayServer::port() const { return acceptor_ ? acceptor_->port() : 0; }

bool RelayServer::stop(core::net::Deadline d) {
  bool joined = acceptor_ ? acceptor_->stop(d) : true;
  // The sweeper is joined without regard to the deadline, so a sweep under way is waited for, and
  // the result speaks for the acceptor alone. After the join the thread is no longer joinable, so
  // the destructor's second call skips this block.
  if (sweeper_.joinable()) {
    sweeper_.request_stop();
    sweeper_.join();
  }
  return joined;
}

core::Result<std::shared_ptr<RelayServerTables>> load_relay_server_tables(const std::optional<std::string>& store_path,
                                                             LogLine log) {
  auto t = std::make_shared<RelayServerTables>();
  // The log is set before the tables load, because loading reports through it.
  t->log = log ? std::move(log) : stderr_line;
  t->store_path = store_path;
  if (store_path) CORE_TRY(load_tables(*store_path, *t));
  return t;
}

namespace {

core::Status serve_until_stopped(RelayServerConfig cfg, std::stop_token stop) {
  auto server = RelayServer::start(std::move(cfg));
  if (!server) return server.take_error();
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> g(m);
  // Blocks the calling thread until the stop token fires, and returns at once if it already has.
  cv.wait(g, stop, [] { return false; });
  (*server)->stop(core::net::Deadline::after(std::chrono::seconds(5)));
  return core::ok();
}

}  // namespace

core::Status serve_relay(const std::string& listen, std::shared_ptr<const mailbox::Mailbox> mailbox,
                         std::optional<std::string> store_path, std::stop_token stop) {
  RelayServerConfig cfg;
  cfg.listen = listen;
  cfg.mailbox = std::move(mailbox);
  cfg.store_path = std::move(store_path);
  return serve_until_stopped(std::move(cfg), stop);
}

// Does the steps that can fail on stored data now and returns a function that serves later. The
// port is opened only when that function runs, so a listen error comes from it and not from here.
core::Result<std::function<core::Status(std::stop_token)>> prepare_relay_role(const std::string& listen,
                                                                const std::optional<std::string>& store_dir,
                                                                const std::optional<std::string>& rendezvous) {
  std::shared_ptr<const mailbox::Mailbox> box;
  if (store_dir) {
    auto m = mailbox::Mailbox::open(*store_dir);
    if (!m) return m.take_error();
    box = std::make_shared<const mailbox::Mailbox>(std::move(*m));
  }
  // A damaged directory stops the start here, before the program runs on
  // without its relay, and the file is left as it was.
  auto tables = load_relay_server_tables(rendezvous);
  if (!tables) return tables.take_error();
  RelayServerConfig cfg;
  cfg.listen = listen;
  cfg.mailbox = box;
  cfg.store_path = rendezvous;
  cfg.loaded = std::move(*tables);
  // The function holds its own copy of the configuration, but the mailbox and the loaded tables
  // behind it are shared pointers, so copies of the function work on the same data.
  return std::function<core::Status(std::stop_token)>(
      [cfg](std::stop_token stop) { return serve_until_stopped(cfg, stop); });
}

}  // namespace transport
