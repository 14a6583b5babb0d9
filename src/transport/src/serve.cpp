/*
 * Accepts TCP connections and serves secured sessions on them. An acceptor passes each socket to
 * serve_conn, which wraps it in a reader and writer with deadlines and runs serve_stream: a
 * handshake against the allowed keys, then one answer cell for each operation cell until the
 * stream ends. serve_stream knows only the Reader and Writer interfaces, so relayed circuits can
 * use it as well. Listening comes in two forms, a loop that blocks until its Listener is stopped
 * and an acceptor that runs in the background. Dialling out is here too.
 */
#include "transport/serve.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <vector>
#include <cstdio>
#include <mutex>

#include "core/net/socket.h"
#include "transport/frame.h"
#include "transport/handshake.h"

namespace transport {

void log_to_stderr(const std::string& line) {
  // The newline is joined on first so that the whole line goes out in one fwrite, which keeps
  // lines from different threads apart.
  std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// The first occurrence of a line passes at once and repeats within the period are only counted.
// Five equal lines within 60 s give the line itself and later "(and 4 more like it in 60 s)".
// There is no timer: the count comes out when some later line arrives after the period is over.
LogSink summarised(LogSink out, std::chrono::milliseconds period) {
  struct Seen {
    std::chrono::steady_clock::time_point since;
    std::size_t repeats = 0;
  };
  struct State {
    std::mutex mu;
    std::map<std::string, Seen> lines;
  };
  auto st = std::make_shared<State>();
  // Whole seconds are shown as seconds and the rest as milliseconds: 60000 gives "60 s", 1500
  // gives "1500 ms".
  const std::string span = period.count() % 1000 ? std::to_string(period.count()) + " ms"
                                                 : std::to_string(period.count() / 1000) + " s";
  return [st, out = std::move(out), period, span](const std::string& line) {
    std::vector<std::string> due;
    {
      std::lock_guard<std::mutex> g(st->mu);
      const auto now = std::chrono::steady_clock::now();
      // Expired entries go before the new line is looked up, so a line returning after its period
      // prints the old count and then itself. Repeats do not renew since, so a steady stream still
      // reports once a period.
      for (auto it = st->lines.begin(); it != st->lines.end();) {
        if (now - it->second.since < period) {
          ++it;
          continue;
        }
        if (it->second.repeats)
          due.push_back(it->first + " (and " + std::to_string(it->second.repeats) + " more like it in " + span + ")");
        it = st->lines.erase(it);
      }
      auto [it, fresh] = st->lines.try_emplace(line, Seen{now, 0});
      if (fresh) due.push_back(line);
      else ++it->second.repeats;
    }
    // The sink is called after the lock is released, so a slow sink does not hold up other threads
    // at the mutex.
    for (const std::string& l : due) out(l);
  };
}

core::Status serve_stream(Reader& r, Writer& w, const std::vector<Key32>& allow,
                          const ServeConfig& cfg, const std::function<void()>& on_session) {
  auto session = server_handshake(r, w, allow, cfg.identity);
  if (!session) return session.take_error();
  if (on_session) on_session();
  const Secured& keys = session->keys;
  // A configured session factory builds a handler for this client's key; otherwise all sessions
  // use cfg.handler.
  const Handler handler = cfg.session ? cfg.session(session->client_key) : cfg.handler;
  // Answers are numbered from 1 by a counter of their own, independent of the client's numbers. It
  // rises with each answer, as the nonce in seal requires.
  for (std::uint64_t answer_seq = 1;; ++answer_seq) {
    auto f = read_frame(r);
    // Between operations a silent, closed or garbled stream is an ordinary
    // end of the session.
    if (!f) return core::ok();
    if (f->kind == kKindEnd) return core::ok();
    if (f->kind != kKindCell) return core::fail("expected a cell frame");
    Bytes aad = frame(kKindCell, f->seq, {});
    auto op = keys.open(f->seq, aad, f->payload);
    if (!op) return op.take_error();
    auto answer = handler(session->client_key, *op);
    // A failing handler ends the session, and the client gets no answer cell for that operation.
    if (!answer) return answer.take_error();
    auto cell = keys.seal(answer_seq, core::crypto::as_bytes(*answer));
    if (!cell) return cell.take_error();
    CORE_TRY(write_exact(w, *cell));
  }
}

namespace {

using core::net::Deadline;

// A socket reader whose every read has the idle time-out, and whose reads
// during the handshake also share one total deadline from the accept, so
// a client trickling bytes cannot hold its slot.
// Until the whole hello has come, a shorter deadline still holds: a socket
// opened and left silent gives its slot back soon.
class ConnReader final : public Reader {
 public:
  ConnReader(int fd, std::chrono::milliseconds idle, Deadline handshake, Deadline first_frame)
      : fd_(fd), idle_(idle), handshake_(handshake), first_frame_(first_frame) {}
  void session_started() { handshake_ = first_frame_ = Deadline::never(); }
  core::Result<std::size_t> read_some(std::span<std::uint8_t> buf) override {
    // The nearest of the three deadlines wins. The idle time starts anew with each read, while the
    // other two stay fixed, so a steady trickle of bytes cannot extend them.
    auto n = core::net::read_some(fd_, buf.data(), buf.size(), Deadline::after(idle_).min(handshake_).min(first_frame_));
    // Counts bytes over all reads, since the hello may arrive in pieces. Once header and hello are
    // complete, only the idle and handshake limits remain.
    if (n && (got_ += *n) >= kFrameHeaderLen + kHelloLen) first_frame_ = Deadline::never();
    return n;
  }

 private:
  int fd_;
  std::chrono::milliseconds idle_;
  Deadline handshake_, first_frame_;
  std::size_t got_ = 0;
};

class ConnWriter final : public Writer {
 public:
  ConnWriter(int fd, std::chrono::milliseconds idle) : fd_(fd), idle_(idle) {}
  core::Status write_all(ByteView data) override {
    std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    return core::net::write_all(fd_, bytes, Deadline::after(idle_));
  }

 private:
  int fd_;
  std::chrono::milliseconds idle_;
};

core::net::AcceptOptions accept_options(const ServeConfig& cfg) {
  return core::net::AcceptOptions{
      .max_connections = cfg.max_connections, .evict_idle = false, .max_per_address = cfg.max_per_address};
}

core::net::ConnHandler conn_handler(std::vector<Key32> allow, ServeConfig cfg) {
  return [allow = std::move(allow), cfg = std::move(cfg)](core::net::Conn& c) {
    auto r = serve_conn(c.fd(), allow, cfg);
    if (!r) cfg.log("tovu-contact: transport: " + r.error());
  };
}

}  // namespace

core::Status serve_conn(int fd, const std::vector<Key32>& allow, const ServeConfig& cfg) {
  ConnReader reader(fd, cfg.io_timeout, Deadline::after(cfg.handshake_timeout),
                    Deadline::after(cfg.first_frame_timeout));
  ConnWriter writer(fd, cfg.io_timeout);
  // session_started lifts the handshake deadline; without it a healthy session would end when that
  // time ran out.
  return serve_stream(reader, writer, allow, cfg, [&] { reader.session_started(); });
}

// Held by shared pointer, so a Listener can be moved although a mutex cannot. A Listener that was
// moved from has a null stop_, which is why the methods test it.
struct Listener::Stop {
  std::mutex m;
  std::condition_variable cv;
  bool stopped = false;
};

Listener::Listener(core::net::UniqueFd fd, std::string address)
    : fd_(std::move(fd)), address_(std::move(address)), stop_(std::make_shared<Stop>()) {}

int Listener::port() const { return fd_ ? core::net::local_port(fd_.get()) : -1; }

// The flag is set under the mutex, so a thread in accept_loop cannot miss the wake-up between
// testing it and going to sleep. It is not reset here: a loop entered after stop() ends at once.
void Listener::stop() {
  if (!stop_) return;
  std::lock_guard<std::mutex> g(stop_->m);
  stop_->stopped = true;
  stop_->cv.notify_all();
}

bool Listener::stopped() const {
  if (!stop_) return true;
  std::lock_guard<std::mutex> g(stop_->m);
  return stop_->stopped;
}

core::Result<Listener> listen_tcp(const std::string& listen) {
  auto fd = core::net::listen_tcp(listen, 128);
  if (!fd) return fd.context("listening on " + listen);
  return Listener(std::move(fd.value()), listen);
}

void accept_loop(Listener& l, const std::vector<Key32>& allow, const ServeConfig& cfg) {
  if (!l.stop_) return;
  // The acceptor takes its own descriptor of the socket, so the listener
  // stays the caller's.
  core::net::UniqueFd dup(::fcntl(l.fd(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return;
  auto a = core::net::Acceptor::start(std::move(dup), accept_options(cfg), conn_handler(allow, cfg));
  if (!a) {
    cfg.log("tovu-contact: transport: " + a.error());
    return;
  }
  {
    std::unique_lock<std::mutex> lk(l.stop_->m);
    l.stop_->cv.wait(lk, [&] { return l.stop_->stopped; });
  }
  (*a)->stop(Deadline::after(std::chrono::seconds(5)));
}

core::Result<std::unique_ptr<core::net::Acceptor>> start_direct(const std::string& listen,
                                                                std::vector<Key32> allow, ServeConfig cfg) {
  auto fd = core::net::listen_tcp(listen, 128);
  if (!fd) return fd.context("listening on " + listen);
  cfg.log("tovu-contact: transport listening on " + listen + " (" + std::to_string(allow.size()) +
          " pinned sender(s))");
  // One line per kind of failure and period, however many sockets fail.
  cfg.log = summarised(std::move(cfg.log), kLogPeriod);
  // Has to be computed before the next line, which moves cfg away.
  auto opts = accept_options(cfg);
  return core::net::Acceptor::start(std::move(fd.value()), opts, conn_handler(std::move(allow), std::move(cfg)));
}

void start_direct_listener(const std::string& listen, std::vector<Key32> allow, ServeConfig cfg) {
  // Copied first because cfg is moved into start_direct, and the failure still has to be logged
  // afterwards.
  auto log = cfg.log;
  auto a = start_direct(listen, std::move(allow), std::move(cfg));
  if (!a) {
    log("tovu-contact: transport: " + a.error());
    return;
  }
  // Kept for the life of the process, as this entry point promises.
  (void)a.value().release();
}

// Returns a bare descriptor that the caller owns and has to close.
core::Result<int> dial_tcp(const std::string& addr, std::chrono::milliseconds timeout) {
  auto fd = core::net::dial_tcp(addr, Deadline::after(timeout));
  if (!fd) {
    // However the dial failed, the peer was not reached: a caller may try
    // another way to it.
    core::Error e = fd.context("connecting to " + addr);
    e.kind = core::ErrorKind::refused;
    return e;
  }
  // Reads and writes through FdReader/FdWriter keep the time-out per call.
  timeval tv{};
  // 1500 ms is split into 1 s and 500000 µs.
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)::setsockopt(fd->get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd->release();
}

}  // namespace transport
